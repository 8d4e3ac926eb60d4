#pragma once
// The two outputs of the system: the on-screen message log (coloured lines through the
// window host) and the daily log file (one block per run, collected in memory as the
// daily log text and written in one piece at the end of the run). Plus the busy line:
// a line of stars that grows every 500 ms while the window thread waits for boxes.
// Window thread only.

#include "base/window_host.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

class QFile;

namespace kesto {

class MessageLog : public QObject {
  Q_OBJECT
 public:
  // logFolder: the daily log folder ("<executable folder>/Log_Files", or the user's own one:
  // base/station_paths.h).
  MessageLog(WindowHost& host, QString logFolder, QObject* parent = nullptr);
  ~MessageLog() override;

  // Replaces the local clock (tests).
  void setClock(std::function<QDateTime()> clock);
  // Marks every daily log block as coming from the simulated bench (a line after the
  // start time), so that a simulated run never passes for a real one in the file.
  void setSimulatedBench(bool simulated);
  // Starts every run's screen with a line that names the day's file, for a daily log that
  // does not go to the usual place beside the program.
  void setAnnounceLogFolder(bool announce);
  // Starts every run's screen with this line too (where the run's records go, when that is
  // not the usual place); empty: none.
  void setAnnounceRecords(const QString& line);

  // Adds a line to the on-screen log in the colour and gives the view the keyboard focus.
  void ShowLine(const QString& text, LineColour colour);
  // The daily log blocks: AppendLogText, OpenDailyLog, CloseDailyLog, DailyLogText and
  // recordFailed work on the selected one. Each block is collected apart and written whole,
  // so that runs that overlap (a box's run in the independent mode has its own block, its key
  // its slot) never mix their lines in the file. kGangBlock is the one of every other run and
  // of whatever no run owns; it is selected unless a caller selects another.
  static constexpr int kGangBlock = -1;
  void selectDailyBlock(int key);
  int selectedDailyBlock() const;
  // Selects `key` for its life, then the one selected before.
  class SelectedBlock {
   public:
    SelectedBlock(MessageLog& log, int key) : log_(log), was_(log.selectedDailyBlock()) { log_.selectDailyBlock(key); }
    ~SelectedBlock() { log_.selectDailyBlock(was_); }
    SelectedBlock(const SelectedBlock&) = delete;
    SelectedBlock& operator=(const SelectedBlock&) = delete;

   private:
    MessageLog& log_;
    int was_;
  };

  // Adds a line (and CR LF) to the daily log text.
  void AppendLogText(const QString& text);

  // Starts a run's daily log: separator on screen, folder and day's file opened (created
  // when missing), daily log text emptied and started with the block header.
  // A file that cannot be opened is reported in red; the run goes on without a file.
  void OpenDailyLog();
  // Writes the daily log text to the open file and closes it; nothing when none is open.
  // The block is appended in one write under the lock beside the day's file, and flushed
  // to the disk; a write that fails part-way is cut back, so the file holds whole blocks
  // only. A failed write is reported in red.
  void CloseDailyLog();
  // The run's daily log could not be opened or its block not written (the run is missing
  // from the file). Cleared by OpenDailyLog.
  bool recordFailed() const { return block().openFailed || block().closeFailed; }
  bool dailyLogOpen() const;
  QString dailyLogPath() const;  // the file of the current (or last) run
  const QString& DailyLogText() const { return block().text; }

  // Busy indicator.
  void BeginBusyLine();
  void EndBusyLine();
  void ResetBusyLine();
  void Timer1Timer();  // one tick: the busy line grows by one star (1..59, then 1 again)
  bool busyTimerActive() const { return timer1_.isActive(); }

  WindowHost& host() { return host_; }

 private:
  WindowHost& host_;
  QString logFolder_;
  std::function<QDateTime()> clock_;
  bool simulated_ = false;
  bool announceFolder_ = false;
  QString recordsLine_;
  LineColour lastColour_ = LineColour::Green;  // of the last line shown; the busy line takes it
  // One daily log block: its text, its open file, its path and what went wrong with it.
  struct Block {
    QString text;
    std::unique_ptr<QFile> file;
    QString path;
    bool openFailed = false;
    bool closeFailed = false;
  };
  Block& block() { return *selected_; }
  const Block& block() const { return *selected_; }
  std::map<int, Block> blocks_;
  int selectedKey_ = kGangBlock;
  Block* selected_ = nullptr;  // blocks_[selectedKey_] (a map's elements stay where they are)
  QTimer timer1_;
};

}  // namespace kesto
