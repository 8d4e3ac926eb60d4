// What kesto-cli says to an operator who got something wrong or asked for something it
// cannot do, and the status it ends with: one table of command lines, each with the text it
// must print, a text it must not print, and its exit status.

#include "cli/cli_fixture.h"

namespace kesto::test {
namespace {

class CliOperatorMessagesTest : public CliProcessTest {};

TEST_F(CliOperatorMessagesTest, EachMistakeIsNamedWithItsStatus) {
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QString four = Shipped("benches/four-snx2.ini");
  // Two boxes, the second with an empty socket: its chip never answers.
  const QString emptySocket = write(QStringLiteral("empty-socket.ini"), InstantBench({QString(), QStringLiteral("Chip=none")}));
  const QString settings = write(QStringLiteral("plain.ini"), "[Settings]\nLatencyTimer=4\n");
  const QString logs = path(QStringLiteral("logs"));
  // A line database that cannot be reached, with a run waiting for it.
  const QString lineSettings =
      write(QStringLiteral("line.ini"), "[Records]\nLineDatabase=host=127.0.0.1 port=1 dbname=line user=st\n");
  const QString lineLogs = path(QStringLiteral("line-logs"));
  const Result lineRun = run({QStringLiteral("run"), image, QStringLiteral("--bench"), four, QStringLiteral("--settings"),
                              lineSettings, QStringLiteral("--log-dir"), lineLogs});
  ASSERT_EQ(lineRun.exitCode, 0) << lineRun.err.toStdString();

  const QString runWord = QStringLiteral("run");
  const QStringList files{QStringLiteral("--settings"), settings, QStringLiteral("--log-dir"), logs};
  const struct {
    const char* name;
    QStringList args;
    int status;
    QString said;     // in standard output or standard error
    QString notSaid;  // in neither (may be empty)
  } cases[] = {
      {"an option without its value, another option after it",
       {runWord, image, QStringLiteral("--bench"), QStringLiteral("--settings"), settings},
       2,
       QStringLiteral("kesto-cli: Option --bench needs a value, not the option \"--settings\"."),
       QStringLiteral("one ROM image per run")},
      {"an unknown command", {QStringLiteral("frob")}, 2,
       QStringLiteral("Unknown command \"frob\": the commands are \"run\", \"list\", \"job\", \"records\", \"serial\", "
                      "\"report\", \"audit\" and \"socket\"."),
       {}},
      {"a missing image", QStringList{runWord, path(QStringLiteral("missing.rom")), QStringLiteral("--bench"), four} + files, 2,
       QStringLiteral("no such file; give the path of a .rom file as IMAGE."), QStringLiteral("Open File")},
      {"fewer boxes than expected", QStringList{runWord, image, QStringLiteral("--bench"), four, QStringLiteral("--expect-boxes"), QStringLiteral("5")} + files,
       1, QStringLiteral("kesto-cli: 4 box(es) found, 5 expected (--expect-boxes). No chip was written."),
       QStringLiteral("Writting Flash")},
      {"more boxes than expected", QStringList{runWord, image, QStringLiteral("--bench"), four, QStringLiteral("--expect-boxes"), QStringLiteral("3")} + files,
       1, QStringLiteral("ERROR! 4 boxes found, 3 expected. No chip was written."), QStringLiteral("Reading chip ID")},
      {"serial status with serial numbers off", {QStringLiteral("serial"), QStringLiteral("status"), QStringLiteral("--settings"), settings},
       0, QStringLiteral("Serial numbers are off: ") + QDir::toNativeSeparators(settings) + QStringLiteral(" has no [Serial] keys."),
       QStringLiteral("kesto-cli:")},
      {"a chip that does not answer the identification",
       {QStringLiteral("list"), QStringLiteral("--identify"), QStringLiteral("--bench"), emptySocket, QStringLiteral("--settings"), settings},
       1, QStringLiteral("KESTO: 1 - location 00001012 - chip: ERROR! no answer from the chip's ROM loader."), {}},
      {"every chip identified", {QStringLiteral("list"), QStringLiteral("--identify"), QStringLiteral("--bench"), four, QStringLiteral("--settings"), settings},
       0, QStringLiteral("KESTO: 3 - location 00001014 - chip: SNX2"), QStringLiteral("ERROR!")},
      {"JSON lines to a device", QStringList{runWord, image, QStringLiteral("--bench"), four, QStringLiteral("--json"), QStringLiteral("/dev/null")} + files,
       0, QStringLiteral("Passed 4 of 4 boxes."), QStringLiteral("QIODevice")},
      // The server's message is two lines: the second goes below the first, indented, and no
      // line feed or tab is shown as an escape.
      {"a line database that cannot be reached",
       {QStringLiteral("records"), QStringLiteral("sync"), QStringLiteral("--settings"), lineSettings, QStringLiteral("--log-dir"), lineLogs},
       1, QStringLiteral("Connection refused Is the server running"), QStringLiteral("\\x")},
  };
#ifdef Q_OS_WIN
  const bool devices = false;
#else
  const bool devices = true;
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!devices && c.args.contains(QStringLiteral("/dev/null"))) continue;
    const Result r = run(c.args);
    ASSERT_TRUE(r.finished);
    const QString both = r.out + r.err;
    EXPECT_EQ(r.exitCode, c.status) << both.toStdString();
    EXPECT_TRUE(both.contains(c.said)) << both.toStdString();
    if (!c.notSaid.isEmpty()) {
      EXPECT_FALSE(both.contains(c.notSaid)) << both.toStdString();
    }
  }
}

}  // namespace
}  // namespace kesto::test
