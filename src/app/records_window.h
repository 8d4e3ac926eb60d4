#pragma once
// The records window: what the station database holds, for the line manager at the station,
// without kesto-cli: the yield of each box with the flag of a bad socket, the failures by
// cause in the operator's words (a Pareto), the last runs with their verdicts, and the HTML
// report of kesto-cli report, opened in the desktop's browser.
//
// It only reads. The database is read on a thread of its own, which opens its own
// connection, reads the report (records/report_queries.h) and the last runs, and closes it
// again before it hands the figures to the window: no connection is used by two threads, and
// a run, which records on the window's thread, never waits for the window (WAL: a reader
// holds no writer up). Window thread only, apart from that reading.

#include "records/report.h"
#include "records/run_row.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

class QLabel;
class QPushButton;
class QTableWidget;

namespace kesto {

inline constexpr const char* kRecordsWindowTitle = "KESTO-1 - Station records";
// How many of the last runs the window lists.
inline constexpr int kRecordsLastRuns = 20;

// What one reading of the station database gave.
struct RecordsSnapshot {
  bool ok = false;
  QString reason;  // why it could not be read
  ReportData report;
  std::vector<RunRow> lastRuns;  // newest first
};

// Reads `databasePath` (never made, never written): the report of every run on record and
// the last `lastRuns` runs, the runs on a simulated bench taken as `simulated` says (as
// kesto-cli report's --simulated). On the calling thread, with a connection of its own.
RecordsSnapshot ReadRecordsSnapshot(const QString& databasePath, SimulatedRuns simulated = SimulatedRuns::Exclude,
                                    int lastRuns = kRecordsLastRuns);

// A failure cause (an error code of the records, or a verdict for a result without one) in
// the words of the station's operator: the red line the run showed for it, as the reports
// give it; a few words of its own for a verdict or a code the run shows no line for.
QString FailureCauseWords(const QString& code);

class RecordsWindow : public QWidget {
  Q_OBJECT
 public:
  // `reportFolder`: where "Open report" writes its HTML files. `simulated`: which runs on a
  // simulated bench it shows (a station on the simulated bench shows its own runs with the
  // others; a station of real boxes leaves them out, as the reports do).
  RecordsWindow(QString databasePath, QString reportFolder, SimulatedRuns simulated = SimulatedRuns::Exclude,
                QWidget* parent = nullptr);
  ~RecordsWindow() override;

  // Reads the database again (on the reading thread); the tables follow when it is read.
  void refresh();
  bool reading() const { return reading_; }
  int readings() const { return readings_; }  // finished readings (tests)
  // Writes the HTML report of the last reading and hands it to the desktop's browser; the
  // file written, or nothing (the line under the tables says why).
  std::optional<QString> openReport();
  // The socket life ([Sockets] LifeInsertions) the report gives the sockets' counts with; 0: none.
  void setSocketLife(int lifeInsertions) { socketLife_ = lifeInsertions; }
  QString statusText() const;

 signals:
  void snapshotShown();

 private:
  void showSnapshot(const RecordsSnapshot& snapshot);
  void joinReader();

  QString databasePath_;
  QString reportFolder_;
  std::optional<RecordsSnapshot> shown_;
  int socketLife_ = 0;
  SimulatedRuns simulated_ = SimulatedRuns::Exclude;
  std::thread reader_;
  bool reading_ = false;
  bool again_ = false;  // a refresh asked for while reading
  int readings_ = 0;

  QLabel* database_ = nullptr;
  QTableWidget* boxes_ = nullptr;
  QTableWidget* pareto_ = nullptr;
  QTableWidget* runs_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* openReport_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace kesto
