/*
 * Shows the station database's figures in a window of three tables and writes them out as an HTML
 * report. Each reading runs on a thread of its own, which opens the database, builds a snapshot
 * and queues it back to the window, so the window stays usable during a long read. Only the
 * window's side touches the widgets and the flags that tell whether a reading is under way or
 * another is wanted. The last snapshot is kept, and the report is made from it without reading the
 * database again. The thread must be joined before it is started anew and before the window goes.
 */
#include "app/records_window.h"

#include "records/error_texts.h"
#include "records/report_format.h"
#include "records/report_queries.h"
#include "records/station_db.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <map>

namespace kesto {

namespace {

// A share of 0.985 reads "98.5 %". A missing share reads "-", which keeps it apart from a real
// "0.0 %".
QString Percent(std::optional<double> share) {
  return share ? QString::number(*share * 100.0, 'f', 1) + QStringLiteral(" %") : QStringLiteral("-");
}

// The table starts with no rows and no parent; the layout it is added to gives it to the window,
// which then owns it.
QTableWidget* Table(const QString& name, const QStringList& headers) {
  auto* t = new QTableWidget(0, static_cast<int>(headers.size()));
  t->setObjectName(name);
  t->setHorizontalHeaderLabels(headers);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->verticalHeader()->setVisible(false);
  t->horizontalHeader()->setStretchLastSection(true);
  return t;
}

// The row must exist already, so callers set the row count first. setItem takes ownership of the
// new item and deletes the one it replaces, so a refill carries over no colour or tool tip from
// the reading before.
void SetRow(QTableWidget* t, int row, const QStringList& cells) {
  for (int c = 0; c < cells.size(); ++c) {
    auto* item = new QTableWidgetItem(cells[c]);  // plain text: names from outside as they are
    t->setItem(row, c, item);
  }
}

// The local time of a run's start, as the daily log writes it.
QString LocalTime(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// "3 pass, 1 fail": the verdicts of a run's boxes.
QString VerdictsOf(const RunRow& run) {
  std::map<QString, int> counts;
  for (const BoxRow& b : run.boxes) ++counts[b.verdict];
  QStringList parts;
  // This list sets the order of the words; the map alone would put "fail" before "pass". A verdict
  // with no boxes is not mentioned.
  for (const char* v : {"pass", "fail", "not_reopened", "interrupted"})
    if (const auto it = counts.find(QLatin1String(v)); it != counts.end())
      parts << QStringLiteral("%1 %2").arg(it->second).arg(QString::fromLatin1(v));
  return parts.isEmpty() ? QStringLiteral("no box") : parts.join(QStringLiteral(", "));
}

// The job a run was under: its name and revision ("fw-4.2 B"); empty for none.
QString JobOf(const RunRow& run) {
  return run.jobRevision.isEmpty() ? run.jobName : run.jobName + QLatin1Char(' ') + run.jobRevision;
}

// The boxes that failed in a run, with the cause of each.
QString FailedBoxesOf(const RunRow& run) {
  QStringList parts;
  // A box without an error code is described by its verdict, which is why FailureCauseWords also
  // has entries for verdicts such as "not_reopened".
  for (const BoxRow& b : run.boxes)
    if (b.verdict != QLatin1String("pass"))
      parts << QStringLiteral("box %1: %2").arg(b.slot).arg(FailureCauseWords(b.errorCode.isEmpty() ? b.verdict : b.errorCode));
  return parts.join(QStringLiteral("; "));
}

}  // namespace

// Looks in three places, in order: the operator's error texts, the words below, and last the code
// itself, so an unknown cause is still shown.
QString FailureCauseWords(const QString& code) {
  const QString shown = OperatorErrorText(code);
  if (!shown.isEmpty()) return shown;
  static const std::map<QString, QString> words = {
      {QStringLiteral("box_unplugged"), QStringLiteral("Box could not be reopened at the end (unplugged)")},
      {QStringLiteral("fail"), QStringLiteral("Failed (no cause recorded)")},
      {QStringLiteral("not_reopened"), QStringLiteral("Box could not be reopened at the end of the run")},
      {QStringLiteral("interrupted"), QStringLiteral("Run stopped before the box finished")},
  };
  const auto it = words.find(code);
  return it != words.end() ? it->second : code;  // a cause of a later version: its own word
}

// Called on the reader's thread, so it touches no widget and gives everything back by value. The
// ok flag is set only at the very end; each earlier return leaves a reason to show in its place.
RecordsSnapshot ReadRecordsSnapshot(const QString& databasePath, SimulatedRuns simulated, int lastRuns) {
  RecordsSnapshot s;
  const QFileInfo info(databasePath);
  if (!info.exists()) {
    s.reason = QStringLiteral("the station database \"%1\" does not exist yet (no run recorded).")
                   .arg(QDir::toNativeSeparators(databasePath));
    return s;
  }
  if (!info.isFile()) {
    s.reason = QStringLiteral("\"%1\" is not a file.").arg(QDir::toNativeSeparators(databasePath));
    return s;
  }
  StationDb db(databasePath);  // its connection is this thread's, and goes with it
  QString reason;
  ReportQuery query;
  query.simulated = simulated;
  if (!db.open(&reason) || !ReadReport(db.database(), query, &s.report, &reason)) {
    // Path and reason go in with one arg call: with two, a "%2" inside the path would be taken for
    // the place of the reason.
    s.reason = QStringLiteral("the station database \"%1\" cannot be read: %2").arg(QDir::toNativeSeparators(databasePath), reason);
    return s;
  }
  // The last runs: their ids, newest first, each run as the store loads it.
  QSqlQuery q(db.database());
  // The same choice as query.simulated above, so the list of runs and the report's figures cover
  // the same kind of runs. Only fixed text is put into the statement; the limit is bound as a
  // value.
  const QString which = simulated == SimulatedRuns::Exclude ? QStringLiteral(" WHERE simulated = 0")
                        : simulated == SimulatedRuns::Only  ? QStringLiteral(" WHERE simulated <> 0")
                                                            : QString();
  // Runs that started in the same millisecond are ordered by rowid, the higher first, so their
  // order stays the same from one reading to the next.
  q.prepare(QStringLiteral("SELECT run_id FROM runs%1 ORDER BY started_ms DESC, rowid DESC LIMIT ?").arg(which));
  q.addBindValue(lastRuns);
  if (!q.exec()) {
    s.reason = QStringLiteral("the station database \"%1\" cannot be read: %2")
                   .arg(QDir::toNativeSeparators(databasePath), q.lastError().text());
    return s;
  }
  // The ids are gathered and the query finished before loadRun uses the same database. A run that
  // loadRun does not give back is left out, so the list can be shorter than lastRuns.
  QStringList ids;
  while (q.next()) ids << q.value(0).toString();
  q.finish();
  for (const QString& id : ids)
    if (std::optional<RunRow> run = db.loadRun(id)) s.lastRuns.push_back(std::move(*run));
  s.ok = true;
  return s;
}

// Builds the widgets only and reads nothing: the tables stay empty until refresh() is called.
// Qt::Window makes it a window of its own even when it has a parent.
RecordsWindow::RecordsWindow(QString databasePath, QString reportFolder, SimulatedRuns simulated, QWidget* parent)
    : QWidget(parent, Qt::Window),
      databasePath_(std::move(databasePath)),
      reportFolder_(std::move(reportFolder)),
      simulated_(simulated) {
  setObjectName(QStringLiteral("RecordsWindow"));
  setWindowTitle(QLatin1String(kRecordsWindowTitle));
  setAttribute(Qt::WA_QuitOnClose, false);  // the program ends with its main window
  auto* layout = new QVBoxLayout(this);
  database_ = new QLabel;
  // Plain text, so that a path with characters such as "<" or "&" is not taken for markup.
  database_->setTextFormat(Qt::PlainText);
  database_->setText(QStringLiteral("Station database: %1").arg(QDir::toNativeSeparators(databasePath_)));
  layout->addWidget(database_);

  auto* tables = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel(QStringLiteral("<b>Yield per box</b> (a flagged box fails more often than the others: "
                                            "look at its socket)")));
  boxes_ = Table(QStringLiteral("RecordsBoxes"),
                 {QStringLiteral("Box"), QStringLiteral("Pass"), QStringLiteral("Fail"), QStringLiteral("Yield"),
                  QStringLiteral("Bad socket?")});
  left->addWidget(boxes_);
  auto* right = new QVBoxLayout;
  right->addWidget(new QLabel(QStringLiteral("<b>Failures by cause</b>, most frequent first")));
  pareto_ = Table(QStringLiteral("RecordsPareto"),
                  {QStringLiteral("Count"), QStringLiteral("Share"), QStringLiteral("Cumulative"), QStringLiteral("Cause")});
  right->addWidget(pareto_);
  tables->addLayout(left, 1);
  tables->addLayout(right, 1);
  // Only here do the two inner columns join the window's own layout, which makes the window the
  // parent of their labels and tables. The equal stretch shares spare height between this row and
  // the list of runs.
  layout->addLayout(tables, 1);

  layout->addWidget(new QLabel(QStringLiteral("<b>Last runs</b>, newest first")));
  runs_ = Table(QStringLiteral("RecordsRuns"),
                {QStringLiteral("Started"), QStringLiteral("Image"), QStringLiteral("Job"), QStringLiteral("Operator"),
                 QStringLiteral("User"), QStringLiteral("Work order"), QStringLiteral("Ended"), QStringLiteral("Boxes"),
                 QStringLiteral("Failed boxes")});
  layout->addWidget(runs_, 1);

  auto* buttons = new QHBoxLayout;
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("RecordsStatus"));
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  buttons->addWidget(status_, 1);
  refresh_ = new QPushButton(QStringLiteral("Refresh"));
  refresh_->setObjectName(QStringLiteral("RecordsRefresh"));
  openReport_ = new QPushButton(QStringLiteral("Open report"));
  openReport_->setObjectName(QStringLiteral("RecordsOpenReport"));
  // Stays greyed until showSnapshot gets a reading that succeeded, and is greyed again by one that
  // failed.
  openReport_->setEnabled(false);
  buttons->addWidget(refresh_);
  buttons->addWidget(openReport_);
  layout->addLayout(buttons);
  connect(refresh_, &QPushButton::clicked, this, &RecordsWindow::refresh);
  connect(openReport_, &QPushButton::clicked, this, [this] { openReport(); });
  resize(980, 640);
}

// The thread uses this window to queue its snapshot, and destroying a std::thread that is still
// joinable ends the program. Closing during a reading therefore waits for that reading to finish.
RecordsWindow::~RecordsWindow() { joinReader(); }

// Joining a thread that was never started, or was joined before, would throw; the test makes this
// call harmless in both cases.
void RecordsWindow::joinReader() {
  if (reader_.joinable()) reader_.join();
}

// Call it on the window's thread. Requests made during a reading are folded into one: three clicks
// while it runs set again_ and lead to a single further reading, started by showSnapshot.
void RecordsWindow::refresh() {
  if (reading_) {
    again_ = true;
    return;
  }
  joinReader();  // the last reading has handed its figures over: its thread has ended or is ending
  reading_ = true;
  status_->setText(QStringLiteral("Reading the station database..."));
  // Path and choice are copied into the thread, so it does not read the window's members while it
  // works. The join above is needed here too: assigning to a std::thread that is still joinable
  // ends the program.
  reader_ = std::thread([this, path = databasePath_, simulated = simulated_] {
    RecordsSnapshot snapshot = ReadRecordsSnapshot(path, simulated);
    // Queued to the window: dropped with it, should it go first (its destructor waits here).
    QMetaObject::invokeMethod(this, [this, snapshot = std::move(snapshot)] { showSnapshot(snapshot); }, Qt::QueuedConnection);
  });
}

// Runs on the window's thread, once for each reading, failed ones included. reading_ is cleared
// first, or the refresh at the end would only set again_ and start nothing.
void RecordsWindow::showSnapshot(const RecordsSnapshot& s) {
  reading_ = false;
  ++readings_;
  shown_ = s;
  openReport_->setEnabled(s.ok);
  if (!s.ok) {
    status_->setText(QStringLiteral("Nothing to show: ") + s.reason);
    // The rows are emptied so that older figures do not stand beside the message that nothing
    // could be read.
    for (QTableWidget* t : {boxes_, pareto_, runs_}) t->setRowCount(0);
  } else {
    const ReportData& d = s.report;
    QString text = QStringLiteral("%1 runs, %2 box results; yield %3, first-pass yield %4.")
                       .arg(d.runs)
                       .arg(d.totals.total())
                       .arg(Percent(d.totals.yield()), Percent(d.totals.firstPassYield()));
    if (simulated_ == SimulatedRuns::Include)
      text += QStringLiteral(" Runs on a simulated bench are counted too.");
    else if (simulated_ == SimulatedRuns::Exclude && d.simulatedRunsLeftOut > 0)
      text += QStringLiteral(" Runs on a simulated bench left out: %1.").arg(d.simulatedRunsLeftOut);
    status_->setText(text);
    boxes_->setRowCount(static_cast<int>(d.boxes.size()));
    for (int i = 0; i < static_cast<int>(d.boxes.size()); ++i) {
      const BoxYield& b = d.boxes[static_cast<std::size_t>(i)];
      // The p value is given to two significant digits: 0.01234 shows as "FLAGGED (p = 0.012)".
      SetRow(boxes_, i,
             {b.locationId, QString::number(b.counts.pass), QString::number(b.counts.fail), Percent(b.counts.yield()),
              b.flagged ? QStringLiteral("FLAGGED (p = %1)").arg(b.pValue, 0, 'g', 2) : QString()});
      if (b.flagged)
        for (int c = 0; c < boxes_->columnCount(); ++c) boxes_->item(i, c)->setForeground(QColor(200, 0, 0));
    }
    pareto_->setRowCount(static_cast<int>(d.pareto.size()));
    for (int i = 0; i < static_cast<int>(d.pareto.size()); ++i) {
      const ParetoRow& p = d.pareto[static_cast<std::size_t>(i)];
      SetRow(pareto_, i,
             {QString::number(p.count), Percent(p.share), Percent(p.cumulative), FailureCauseWords(p.code)});
      // Column 3 is the cause in words; the tool tip keeps the recorded code behind it.
      pareto_->item(i, 3)->setToolTip(p.code);
    }
    runs_->setRowCount(static_cast<int>(s.lastRuns.size()));
    for (int i = 0; i < static_cast<int>(s.lastRuns.size()); ++i) {
      const RunRow& r = s.lastRuns[static_cast<std::size_t>(i)];
      SetRow(runs_, i,
             {LocalTime(r.startedMs), r.imageFile, JobOf(r), r.operatorName, r.osUser, r.workOrder, r.runEnd, VerdictsOf(r),
              FailedBoxesOf(r)});
    }
    for (QTableWidget* t : {boxes_, pareto_, runs_}) t->resizeColumnsToContents();
  }
  // Sent after a failed reading too, and before a waiting refresh replaces the status text with
  // "Reading...".
  emit snapshotShown();
  if (again_) {
    again_ = false;
    refresh();
  }
}

QString RecordsWindow::statusText() const { return status_->text(); }

// Gives the file's path once the report is written, even if no browser opens, and nothing if there
// is no good snapshot or the write fails.
std::optional<QString> RecordsWindow::openReport() {
  if (!shown_ || !shown_->ok) return std::nullopt;
  const QDateTime now = QDateTime::currentDateTime();
  // A copy, so that adding the socket life leaves the snapshot on show as it was read.
  ReportData report = shown_->report;
  report.socketLife = socketLife_;
  const QByteArray html = RenderReport(ReportFormat::Html, report, {QDir::toNativeSeparators(databasePath_), now}, 0);
  const QString file =
      QDir(reportFolder_).filePath(QStringLiteral("kesto-report-%1.html").arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss"))));
  QSaveFile out(file);
  // The order matters: the folder must exist before the file is opened in it. QSaveFile puts the
  // report under its final name only at commit, so a failed write leaves no half report there.
  if (!QDir().mkpath(reportFolder_) || !out.open(QIODevice::WriteOnly) || out.write(html) != html.size() || !out.commit()) {
    status_->setText(QStringLiteral("The report \"%1\" cannot be written: %2").arg(QDir::toNativeSeparators(file), out.errorString()));
    return std::nullopt;
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file))) {
    status_->setText(QStringLiteral("The report is written to \"%1\"; no browser could be opened for it.")
                         .arg(QDir::toNativeSeparators(file)));
    return file;
  }
  status_->setText(QStringLiteral("The report \"%1\" is opened in the browser.").arg(QDir::toNativeSeparators(file)));
  return file;
}

}  // namespace kesto
