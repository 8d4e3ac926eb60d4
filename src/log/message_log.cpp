#include "log/message_log.h"

#include "base/shared_file.h"
#include "base/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace kesto {
namespace {

constexpr int kBusyIntervalMs = 500;
constexpr int kBusyLineWrap = 60;  // a busy line never reaches this many stars
const QLatin1Char kBusyStar('*');
const QString kLineEnd = QStringLiteral("\r\n");
const QString kSimulatedNotice = QStringLiteral("SIMULATED BENCH - no real chip was programmed.");

QString DayFileName(const QDate& d) {
  return QStringLiteral("%1_%2_%3.log").arg(d.year()).arg(ZeroPadded(d.month(), 2), ZeroPadded(d.day(), 2));
}

QString StartTimeLine(const QDateTime& t) {
  const QDate d = t.date();
  const QTime h = t.time();
  return QStringLiteral("%1/%2/%3 - %4:%5:%6")
      .arg(ZeroPadded(d.day(), 2), ZeroPadded(d.month(), 2), QString::number(d.year()),
           ZeroPadded(h.hour(), 2), ZeroPadded(h.minute(), 2), ZeroPadded(h.second(), 2));
}

}  // namespace

MessageLog::MessageLog(WindowHost& host, QString logFolder, QObject* parent)
    : QObject(parent), host_(host), logFolder_(std::move(logFolder)), clock_([] { return QDateTime::currentDateTime(); }) {
  selected_ = &blocks_[kGangBlock];
  timer1_.setInterval(kBusyIntervalMs);
  connect(&timer1_, &QTimer::timeout, this, &MessageLog::Timer1Timer);
}

// An open daily log file is dropped unwritten: a run cut short by the window's close
// never reaches the file.
MessageLog::~MessageLog() = default;

void MessageLog::setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }

void MessageLog::setSimulatedBench(bool simulated) { simulated_ = simulated; }

void MessageLog::setAnnounceLogFolder(bool announce) { announceFolder_ = announce; }

void MessageLog::setAnnounceRecords(const QString& line) { recordsLine_ = line; }

void MessageLog::ShowLine(const QString& text, LineColour colour) {
  host_.addLogLine(text, colour);
  lastColour_ = colour;
  host_.focusLog();
}

void MessageLog::selectDailyBlock(int key) {
  selectedKey_ = key;
  selected_ = &blocks_[key];
}

int MessageLog::selectedDailyBlock() const { return selectedKey_; }

void MessageLog::AppendLogText(const QString& text) { block().text += text + kLineEnd; }

void MessageLog::OpenDailyLog() {
  const QDateTime now = clock_();
  if (announceFolder_)
    ShowLine(QStringLiteral("Daily log file: %1").arg(QDir::toNativeSeparators(QDir(logFolder_).filePath(DayFileName(now.date())))),
             LineColour::Green);
  if (!recordsLine_.isEmpty()) ShowLine(recordsLine_, LineColour::Green);
  ShowLine(Separator(), LineColour::Green);

  // A run started while an earlier one was never closed: that run's lines are dropped,
  // its file is released once.
  Block& b = block();
  b.file.reset();

  const bool folderReady = QDir().mkpath(logFolder_);
  b.path = QDir(logFolder_).filePath(DayFileName(now.date()));

  b.closeFailed = false;
  auto file = std::make_unique<QFile>(b.path);
  errno = 0;
  // Append never cuts what the file holds; a missing file is created.
  if (file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
    b.file = std::move(file);
    b.openFailed = false;
  } else {
    b.openFailed = true;
    const QString reason = folderReady
                               ? FileErrorText(*file)
                               : QStringLiteral("the folder \"%1\" cannot be created").arg(QDir::toNativeSeparators(logFolder_));
    ShowLine(QStringLiteral("ERROR! Daily log file \"%1\" not opened (%2) - this run is not recorded in it.")
                 .arg(QDir::toNativeSeparators(b.path), reason),
             LineColour::Red);
  }

  b.text.clear();
  AppendLogText(Separator(QLatin1Char('*')));
  AppendLogText(StartTimeLine(now));
  if (simulated_) AppendLogText(kSimulatedNotice);
  AppendLogText(Separator());
}

void MessageLog::CloseDailyLog() {
  Block& b = block();
  if (!b.file) return;
  std::unique_ptr<QFile> file = std::move(b.file);  // closed and released once, whatever happens
  // Every text the system adds is plain ASCII; the local 8-bit encoding is the ANSI code
  // page on Windows.
  const QByteArray bytes = b.text.toLocal8Bit();
  // Other programs (a second kesto-cli, the window program) may add their blocks to the same
  // file: the lock beside it keeps every block whole and in one piece.
  QString reason;
  SharedFileLock lock(b.path);
  bool ok = lock.take(&reason) && AppendWhole(*file, bytes, AppendKind::Block, &reason);
  file->close();
  b.closeFailed = !ok;
  if (!ok)
    ShowLine(QStringLiteral("ERROR! Daily log file \"%1\" not written (%2) - this run may be missing from it.")
                 .arg(QDir::toNativeSeparators(b.path), reason),
             LineColour::Red);
}

bool MessageLog::dailyLogOpen() const { return block().file != nullptr; }

QString MessageLog::dailyLogPath() const { return block().path; }

void MessageLog::BeginBusyLine() {
  host_.addLogLine(QString(), lastColour_);
  timer1_.start(kBusyIntervalMs);
}

void MessageLog::EndBusyLine() {
  ResetBusyLine();
  host_.removeLastLogLine();  // the line that announced the wait
}

void MessageLog::ResetBusyLine() {
  timer1_.stop();
  selected_ = &blocks_[kGangBlock];
  timer1_.setInterval(kBusyIntervalMs);
  if (host_.logLineCount() > 0) host_.removeLastLogLine();
}

void MessageLog::Timer1Timer() {
  const int count = host_.logLineCount();
  if (count == 0) return;  // the view was cleared meanwhile: no busy line to grow
  QString line = host_.logLineText(count - 1) + kBusyStar;
  if (line.size() >= kBusyLineWrap) line = QString(kBusyStar);
  host_.setLastLogLineText(line);  // the line keeps its colour
  host_.repaintLog();
}

}  // namespace kesto
