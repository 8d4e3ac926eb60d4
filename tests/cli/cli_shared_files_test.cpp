// Several kesto-cli processes at one station, sharing one settings file, one daily log
// folder and one JSON Lines file: every run's counts, block and lines arrive, whole.

#include "cli/cli_fixture.h"

#include <QDate>
#include <QFileInfo>
#include <QLockFile>

#include <array>
#include <memory>

namespace kesto::test {
namespace {

class CliSharedFilesTest : public CliProcessTest {};

TEST_F(CliSharedFilesTest, ProcessesSharingTheFilesLoseNoCountBlockOrLine) {
  constexpr int kProcesses = 3;
  constexpr int kRunsEach = 10;
  constexpr int kBoxes = 4;
  // A count from before these runs, kept.
  write(QStringLiteral("settings.ini"), "[Settings]\nPassCount=7\nFailCount=3\n");
  const QStringList args = withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                      QStringLiteral("--bench"), Shipped("benches/four-snx2.ini")});

  std::array<std::unique_ptr<QProcess>, kProcesses> running;
  std::array<int, kProcesses> started{};
  int failures = 0;
  QString failureText;
  const auto start = [&](int k) {
    running[k] = std::make_unique<QProcess>();
    running[k]->setWorkingDirectory(dir_.path());
    running[k]->start(QStringLiteral(KESTO_CLI_PATH), args);
    ++started[k];
  };
  for (int k = 0; k < kProcesses; ++k) start(k);
  for (bool any = true; any;) {
    any = false;
    for (int k = 0; k < kProcesses; ++k) {
      if (!running[k]) continue;
      any = true;
      if (!running[k]->waitForFinished(20)) {
        if (running[k]->state() != QProcess::NotRunning) continue;
      }
      if (running[k]->exitStatus() != QProcess::NormalExit || running[k]->exitCode() != 0) {
        ++failures;
        failureText += QString::fromUtf8(running[k]->readAllStandardError());
      }
      running[k].reset();
      if (started[k] < kRunsEach) start(k);
    }
  }
  EXPECT_EQ(failures, 0) << failureText.toStdString();

  const int runs = kProcesses * kRunsEach;
  const AppSettings settings = AppSettings::Load(settingsPath());
  EXPECT_EQ(settings.PassCount, 7 + runs * kBoxes);
  EXPECT_EQ(settings.FailCount, 3);
  EXPECT_EQ(Blocks(dailyLog()), runs);
  EXPECT_EQ(jsonLines().size(), static_cast<std::size_t>(runs * kBoxes));
  // Every block whole: each one's end-of-run lines are there as often as blocks.
  EXPECT_EQ(dailyLog().count(QStringLiteral("KESTO: 3 - Operation successful.")), 2 * runs);
  // No lock file left behind.
  EXPECT_FALSE(QFileInfo::exists(settingsPath() + QStringLiteral(".lock")));
  EXPECT_FALSE(QFileInfo::exists(jsonPath() + QStringLiteral(".lock")));
  EXPECT_TRUE(QDir(logDir()).entryList({QStringLiteral("*.lock")}, QDir::Files).isEmpty());
}

// A JSON line that an earlier program left half-written (a crash in its one write) costs
// that line only: the next run's lines start on a line of their own.
TEST_F(CliSharedFilesTest, AHalfWrittenJsonLineIsNotGluedToTheNextRecords) {
  write(QStringLiteral("results.jsonl"), "{\"slot\":0,\"verdict\":\"pa");
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                  QStringLiteral("--bench"), Shipped("benches/four-snx2.ini")}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QList<QByteArray> lines = FileBytes(jsonPath()).split('\n');
  ASSERT_EQ(lines.size(), 6);  // the broken line, four records, the empty end
  EXPECT_EQ(lines[0], QByteArray("{\"slot\":0,\"verdict\":\"pa"));
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(QJsonDocument::fromJson(lines[i]).isObject()) << lines[i].toStdString();
}

// A shared file held by another program for longer than the bounded wait: the run says so
// in red, and the run is not taken as recorded.
TEST_F(CliSharedFilesTest, AFileHeldByAnotherProgramIsReportedAndTheRunNotTakenAsRecorded) {
  QLockFile held(settingsPath() + QStringLiteral(".lock"));
  ASSERT_TRUE(held.lock());
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                  QStringLiteral("--bench"), Shipped("benches/four-snx2.ini")}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.contains(QStringLiteral("ERROR! Yield counters not saved: Unable to write to ")) &&
              r.out.contains(QStringLiteral("another program held its lock")))
      << r.out.toStdString();
  EXPECT_EQ(Blocks(dailyLog()), 1);
  EXPECT_EQ(jsonLines().size(), 4u);
}

// Every run that does not account for every box, or that ends with a record missing, is
// no success for the line script.
TEST_F(CliSharedFilesTest, ExitStatusesNeverPassAFailure) {
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QString four = Shipped("benches/four-snx2.ini");
  const struct {
    const char* name;
    QStringList extra;
    int status;
    QString err;  // in standard error
  } cases[] = {
      {"all found and passed", {QStringLiteral("--bench"), four, QStringLiteral("--expect-boxes"), QStringLiteral("4"),
                                QStringLiteral("--image-sha256"), Sha256Of(image).toUpper()},
       0, {}},
      {"fewer boxes than expected", {QStringLiteral("--bench"), four, QStringLiteral("--expect-boxes"), QStringLiteral("5")},
       1, QStringLiteral("4 box(es) found, 5 expected (--expect-boxes).")},
      {"more boxes than expected", {QStringLiteral("--bench"), four, QStringLiteral("--expect-boxes"), QStringLiteral("3")},
       1, QStringLiteral("4 box(es) found, 3 expected (--expect-boxes).")},
      {"a box left out", {QStringLiteral("--bench"), Shipped("benches/eleven-snx2.ini")}, 1,
       QStringLiteral("1 box(es) beyond the 10 slots were left out of the run.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(withFiles(QStringList{QStringLiteral("run"), image} + c.extra));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.status) << r.err.toStdString();
    if (!c.err.isEmpty()) {
      EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
    }
  }
  // The image's facts in the records come from the bytes the run loaded.
  const std::vector<QJsonObject> records = jsonLines();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().value("image_sha256").toString(), Sha256Of(image));
}

// A daily log folder that takes no file: the boxes pass, but the run is not recorded.
TEST_F(CliSharedFilesTest, ADailyLogThatCannotBeWrittenIsNoSuccess) {
  QDir(dir_.path()).mkpath(QStringLiteral("logs"));
  // The day's file cannot be made: a folder stands where it would go.
  const QString day = QDate::currentDate().toString(QStringLiteral("yyyy_MM_dd")) + QStringLiteral(".log");
  QDir(logDir()).mkpath(day);
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                                  Shipped("benches/four-snx2.ini")}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.contains(QStringLiteral("not opened (Is a directory)"))) << r.out.toStdString();
  EXPECT_FALSE(r.out.contains(QStringLiteral("Unknown error")));
  EXPECT_TRUE(r.err.contains(QStringLiteral("the daily log file did not get this run's block"))) << r.err.toStdString();
}

}  // namespace
}  // namespace kesto::test
