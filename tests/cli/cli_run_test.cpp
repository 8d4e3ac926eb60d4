// kesto-cli runs on the simulated bench: the per-box verdicts, the table, the JSON Lines
// records, the daily log blocks and the yield counters of passing and failing runs.

#include "base/os_user.h"
#include "cli/cli_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>

#include <cstdio>

namespace kesto::test {
namespace {

QStringList Strings(const QJsonValue& v) {
  QStringList out;
  for (const QJsonValue& e : v.toArray()) out << e.toString();
  return out;
}

const QStringList kBothPhases{QStringLiteral("program"), QStringLiteral("verify")};

class CliRunTest : public CliProcessTest {};

// A clean run of both phases on the shipped four-box bench, then a run of one phase: every
// box passes, each run appends its own records and its own daily log block, and the yield
// counters of the settings file grow by the boxes that passed.
TEST_F(CliRunTest, PassingRunsRecordEveryBoxAndAppend) {
  write(QStringLiteral("settings.ini"), "[Settings]\nPassCount=7\nFailCount=3\nFile=C:/roms/keep.rom\n");
  const QString image = Shipped("roms/sample-snx2-full.rom");
  const QDateTime before = QDateTime::currentDateTime().addSecs(-1);

  const Result r = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--bench"), Shipped("benches/four-snx2.ini"),
                                  QStringLiteral("--operator"), QStringLiteral("A. Smith"), QStringLiteral("--work-order"),
                                  QStringLiteral("WO-17")}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QStringList out = r.outLines();
  ASSERT_FALSE(out.isEmpty());
  EXPECT_EQ(out.first(), QStringLiteral("SIMULATED BENCH: four-snx2.ini - no real box is used."));
  EXPECT_FALSE(r.out.contains(QChar(0x1B))) << "no terminal colours in redirected output";
  for (int s = 0; s < 4; ++s) {
    EXPECT_TRUE(out.contains(QStringLiteral("KESTO: %1 - Writting Flash.").arg(s)));
    const QRegularExpression row(QStringLiteral("^\\s*%1\\s+0000101%2\\s+SNX2\\s+program verify\\s+PASS$").arg(s).arg(s + 1));
    EXPECT_EQ(out.filter(row).size(), 1) << "table row of box " << s;
  }
  EXPECT_TRUE(out.contains(QStringLiteral("Passed 4 of 4 boxes. Yield: pass 11, fail 3, total 14.")));

  std::vector<QJsonObject> records = jsonLines();
  ASSERT_EQ(records.size(), 4u);
  const QStringList keys{"chip",       "elapsed_ms",  "error",   "image_file", "image_sha256", "image_size",
                         "location_id", "phases_done", "phases_requested", "simulated", "slot", "station",
                         "time",       "verdict",     "run_id",  "end_time",   "operator",     "work_order",
                         "program_version", "library_version", "serial_number", "error_code", "error_fields",
                         "leds",       "generation",  "latency_timer_ms", "description", "mode",
                         "os_user"};  // no job: no job keys
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    const QJsonObject& o = records[static_cast<std::size_t>(s)];
    QStringList have = o.keys();
    have.sort();
    QStringList want = keys;
    want.sort();
    EXPECT_EQ(have, want);
    EXPECT_EQ(o.value("slot").toInt(), s);
    EXPECT_EQ(o.value("location_id").toString(), QStringLiteral("0000101%1").arg(s + 1));
    EXPECT_EQ(o.value("run_id").toString(), records[0].value("run_id").toString()) << "one run, one id";
    EXPECT_EQ(o.value("run_id").toString().size(), 36);
    EXPECT_EQ(o.value("operator").toString(), QStringLiteral("A. Smith"));
    EXPECT_EQ(o.value("work_order").toString(), QStringLiteral("WO-17"));
    EXPECT_EQ(o.value("library_version").toString(), QStringLiteral("0x00030118"));
    EXPECT_EQ(o.value("program_version").toString(), QStringLiteral(KESTO_VERSION_TEXT));  // the build's one version
    EXPECT_GE(QDateTime::fromString(o.value("end_time").toString(), Qt::ISODateWithMs),
              QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs));
    EXPECT_EQ(o.value("chip").toString(), QStringLiteral("SNX2"));
    EXPECT_EQ(o.value("generation").toString(), QStringLiteral("SNX2"));  // the image's
    EXPECT_EQ(o.value("mode").toString(), QStringLiteral("gang"));  // every box together
    EXPECT_EQ(o.value("os_user").toString(), OsUserName());  // the account kesto-cli ran under
    EXPECT_EQ(o.value("latency_timer_ms").toInt(), 4);
    EXPECT_EQ(o.value("description").toString(), QStringLiteral("KESTO-1A"));  // the bridge's device description
    EXPECT_EQ(o.value("image_file").toString(), QStringLiteral("sample-snx2-full.rom"));
    EXPECT_EQ(o.value("image_size").toInteger(), QFileInfo(image).size());
    EXPECT_EQ(o.value("image_sha256").toString(), Sha256Of(image));
    EXPECT_EQ(Strings(o.value("phases_requested")), kBothPhases);
    EXPECT_EQ(Strings(o.value("phases_done")), kBothPhases);
    EXPECT_EQ(o.value("verdict").toString(), QStringLiteral("pass"));
    EXPECT_TRUE(o.value("error").isNull());
    EXPECT_TRUE(o.value("error_code").isNull());
    EXPECT_TRUE(o.value("error_fields").isNull());
    EXPECT_EQ(o.value("leds").toString(), QStringLiteral("pass"));
    EXPECT_EQ(o.value("serial_number").toString(), QStringLiteral("SIM0000101%1").arg(s + 1));
    const QJsonObject elapsed = o.value("elapsed_ms").toObject();
    EXPECT_TRUE(elapsed.value("program").isDouble() && elapsed.value("program").toDouble() >= 0);
    EXPECT_TRUE(elapsed.value("verify").isDouble() && elapsed.value("verify").toDouble() >= 0);
    EXPECT_TRUE(o.value("simulated").toBool());
    EXPECT_EQ(o.value("station").toString(), QSysInfo::machineHostName());
    const QDateTime t = QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs);
    EXPECT_TRUE(t.isValid());
    EXPECT_GE(t, before);
    EXPECT_LE(t, QDateTime::currentDateTime());
  }

  QString log = dailyLog();
  EXPECT_EQ(Blocks(log), 1);
  EXPECT_EQ(log.count(QStringLiteral("Operation successful.")), 8);
  EXPECT_TRUE(log.contains(QStringLiteral("KESTO: 3 - Sync. - OK.\r\n")));
  AppSettings settings = AppSettings::Load(settingsPath());
  EXPECT_EQ(settings.PassCount, 11);
  EXPECT_EQ(settings.FailCount, 3);
  EXPECT_EQ(settings.File, QStringLiteral("C:/roms/keep.rom")) << "the window's other settings stay";

  // One phase only: the verify phase does not run, and the records say so.
  const Result second = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                       QStringLiteral("--program"), QStringLiteral("--bench"),
                                       Shipped("benches/four-snx2.ini")}));
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
  EXPECT_FALSE(second.out.contains(QStringLiteral("Verifying Flash.")));
  records = jsonLines();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].value("image_file").toString(), QStringLiteral("sample-snx2-full.rom")) << "appended, not replaced";
  for (std::size_t i = 4; i < 8; ++i) {
    EXPECT_NE(records[i].value("run_id"), records[0].value("run_id")) << "a new run, a new id";
    EXPECT_TRUE(records[i].value("operator").isNull());
    EXPECT_EQ(Strings(records[i].value("phases_requested")), QStringList{QStringLiteral("program")});
    EXPECT_EQ(Strings(records[i].value("phases_done")), QStringList{QStringLiteral("program")});
    EXPECT_FALSE(records[i].value("elapsed_ms").toObject().contains(QStringLiteral("verify")));
  }
  log = dailyLog();
  EXPECT_EQ(Blocks(log), 2);
  settings = AppSettings::Load(settingsPath());
  EXPECT_EQ(settings.PassCount, 15);
  EXPECT_EQ(settings.FailCount, 3);
}

// A verify-only run compares with what the chips hold: after a program run on a bench that
// keeps its flash, it passes; on chips that were never programmed every box fails with the
// worker's verify error.
TEST_F(CliRunTest, VerifyOnlyComparesWithTheChips) {
  QDir(dir_.path()).mkpath(QStringLiteral("flash"));
  const QString kept = write(QStringLiteral("kept.ini"), InstantBench({QString(), QString()}, QStringLiteral("FlashDir=flash")));
  const QString image = Shipped("roms/sample-snx2-small.rom");

  const Result programmed = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--program"), QStringLiteral("--bench"), kept}));
  ASSERT_TRUE(programmed.finished);
  EXPECT_EQ(programmed.exitCode, 0) << programmed.err.toStdString();
  const Result verified = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--verify"), QStringLiteral("--bench"), kept}));
  ASSERT_TRUE(verified.finished);
  EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();

  const Result erased = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--verify"), QStringLiteral("--bench"),
                                       Shipped("benches/four-snx2.ini")}));
  ASSERT_TRUE(erased.finished);
  EXPECT_EQ(erased.exitCode, 1);

  const std::vector<QJsonObject> records = jsonLines();
  ASSERT_EQ(records.size(), 2u + 2u + 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(Strings(records[i].value("phases_done")), QStringList{QStringLiteral("verify")});
    EXPECT_EQ(records[i].value("verdict").toString(), QStringLiteral("pass"));
  }
  for (std::size_t i = 4; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Strings(records[i].value("phases_requested")), QStringList{QStringLiteral("verify")});
    EXPECT_TRUE(Strings(records[i].value("phases_done")).isEmpty());
    EXPECT_EQ(records[i].value("verdict").toString(), QStringLiteral("fail"));
    EXPECT_TRUE(records[i].value("error").toString().startsWith(
        QStringLiteral("ERROR! KESTO: %1 - Verify error!\fAddr: 0x").arg(i - 4)))
        << records[i].value("error").toString().toStdString();
  }
}

// One healthy box among boxes that fail in different places: each gets its own verdict, the
// error text that the run showed for it, the error's code and facts, and the LED it shows; a
// box that cannot be reopened at the end is counted in neither counter.
TEST_F(CliRunTest, FailingBoxesGetTheirVerdictAndErrorText) {
  const QString bench = write(QStringLiteral("faults.ini"),
                              InstantBench({QStringLiteral("SerialNumber=KX-0042"), QStringLiteral("FailOpen=1"),
                                            QStringLiteral("FailCalls=ZB_SetLatencyTimer"),
                                            QStringLiteral("StuckBytes=0x12A:0x0A"), QStringLiteral("UnplugAfterWrites=5")}));
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const Result r = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--bench"), bench}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
  // The chip holds the file's words with their bytes swapped: its byte 0x12A is the file's 0x12B.
  const int imageByte = static_cast<unsigned char>(FileBytes(image).at(0x12A ^ 1));
  ASSERT_NE(imageByte, 0x0A);

  struct Expected {
    const char* verdict;
    QStringList done;
    QString error;  // empty: no error
    QString tableEnd;
    const char* errorCode;  // null: none
    QJsonObject errorFields;
    const char* leds;  // null: no LED lit
  };
  const Expected expected[] = {
      {"pass", kBothPhases, QString(), QStringLiteral("PASS"), nullptr, {}, "pass"},
      {"not_reopened", {}, QStringLiteral("ERROR! KESTO: 1 - Failed to open port."),
       QStringLiteral("NOT REOPENED ERROR! KESTO: 1 - Failed to open port."), "port_open_failed", {}, nullptr},
      {"fail", {}, QStringLiteral("ERROR! KESTO: 2 - Failed to setup Latency Timer."),
       QStringLiteral("FAIL         ERROR! KESTO: 2 - Failed to setup Latency Timer."), "latency_timer_failed", {},
       "fail"},
      {"fail", {QStringLiteral("program")},
       QStringLiteral("ERROR! KESTO: 3 - Verify error!\fAddr: 0x0012A | File: 0x") +
           QString::number(imageByte, 16).toUpper().rightJustified(2, QLatin1Char('0')) +
           QStringLiteral(" | Buffer: 0x0A"),
       QStringLiteral(" | Buffer: 0x0A"), "verify_mismatch",
       QJsonObject{{"phase", "verify"}, {"block", 2}, {"address", 0x12A}, {"expected", imageByte}, {"actual", 0x0A}},
       "fail"},
      {"not_reopened", {}, QStringLiteral("ERROR! KESTO: 4 - Failed to write Flash."),
       QStringLiteral("NOT REOPENED ERROR! KESTO: 4 - Failed to write Flash."), "port_write_failed",
       QJsonObject{{"phase", "program"}, {"block", 5}, {"address", 5 * 128}}, nullptr},
  };
  const std::vector<QJsonObject> records = jsonLines();
  ASSERT_EQ(records.size(), 5u);
  const QStringList out = r.outLines();
  for (int s = 0; s < 5; ++s) {
    SCOPED_TRACE(s);
    const Expected& e = expected[s];
    const QJsonObject& o = records[static_cast<std::size_t>(s)];
    EXPECT_EQ(o.value("slot").toInt(), s);
    EXPECT_EQ(o.value("verdict").toString(), QString::fromLatin1(e.verdict));
    EXPECT_EQ(Strings(o.value("phases_done")), e.done);
    EXPECT_EQ(o.value("serial_number").toString(),
              s == 0 ? QStringLiteral("KX-0042") : QStringLiteral("SIM0000101%1").arg(s + 1));
    if (e.error.isEmpty()) {
      EXPECT_TRUE(o.value("error").isNull());
    } else {
      EXPECT_EQ(o.value("error").toString(), e.error);
    }
    if (e.errorCode) {
      EXPECT_EQ(o.value("error_code").toString(), QString::fromLatin1(e.errorCode));
      EXPECT_EQ(o.value("error_fields").toObject(), e.errorFields);
    } else {
      EXPECT_TRUE(o.value("error_code").isNull());
      EXPECT_TRUE(o.value("error_fields").isNull());
    }
    if (e.leds) {
      EXPECT_EQ(o.value("leds").toString(), QString::fromLatin1(e.leds));
    } else {
      EXPECT_TRUE(o.value("leds").isNull());
    }
    const QStringList row = out.filter(QRegularExpression(QStringLiteral("^\\s*%1\\s+0000101%2\\s").arg(s).arg(s + 1)));
    ASSERT_EQ(row.size(), 1);
    EXPECT_TRUE(row.first().endsWith(e.tableEnd)) << row.first().toStdString();
  }
  // The box whose verify failed had both phases timed; the form feed of its text is not
  // sent to the terminal.
  const QJsonObject stuckTimes = records[3].value("elapsed_ms").toObject();
  EXPECT_TRUE(stuckTimes.contains(QStringLiteral("program")) && stuckTimes.contains(QStringLiteral("verify")));
  EXPECT_FALSE(r.out.contains(QLatin1Char('\f')));
  EXPECT_TRUE(out.contains(QStringLiteral("Passed 1 of 5 boxes. Yield: pass 1, fail 2, total 3.")));

  const QString log = dailyLog();
  EXPECT_EQ(Blocks(log), 1);
  EXPECT_TRUE(log.contains(QStringLiteral("| KESTO: 3 - Operation failed.\r\n")));
  const AppSettings settings = AppSettings::Load(settingsPath());
  EXPECT_EQ(settings.PassCount, 1);
  EXPECT_EQ(settings.FailCount, 2);
}

// "--json -": the JSON lines are standard output, alone, so that a script can read them
// from a pipe; everything for a person (messages, table) goes to standard error.
TEST_F(CliRunTest, JsonToStandardOutputLeavesTheDisplayToStandardError) {
  const Result r = run({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                        Shipped("benches/four-snx2.ini"), QStringLiteral("--settings"), settingsPath(),
                        QStringLiteral("--log-dir"), logDir(), QStringLiteral("--json"), QStringLiteral("-")});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QStringList out = r.outLines();
  ASSERT_EQ(out.size(), 4) << r.out.toStdString();
  for (int s = 0; s < 4; ++s) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(out.at(s).toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << out.at(s).toStdString();
    EXPECT_EQ(doc.object().value(QStringLiteral("slot")).toInt(), s);
    EXPECT_EQ(doc.object().value(QStringLiteral("verdict")).toString(), QStringLiteral("pass"));
  }
  EXPECT_TRUE(r.err.contains(QStringLiteral("KESTO: 3 - Writting Flash.")));
  EXPECT_TRUE(r.err.contains(QStringLiteral("Passed 4 of 4 boxes.")));
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("-")))) << "no file named \"-\"";
}

// --color: "always" colours redirected output too, also against NO_COLOR; "never" and
// "auto" (on a pipe) give none.
TEST_F(CliRunTest, ColourOptionOverridesTheStreamAndNoColor) {
  struct Case {
    const char* what;
    QStringList option;
    bool noColorSet;
    bool coloured;
  } cases[] = {
      {"auto on a pipe", {}, false, false},
      {"always", {QStringLiteral("--color=always")}, false, true},
      {"always beats NO_COLOR", {QStringLiteral("--color"), QStringLiteral("always")}, true, true},
      {"never", {QStringLiteral("--color=never")}, false, false},
      {"auto", {QStringLiteral("--color=auto")}, false, false},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("NO_COLOR"));
    if (c.noColorSet) env.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_.path());
    const QString name = QStringLiteral("c%1").arg(tag++);
    p.start(QStringLiteral(KESTO_CLI_PATH),
            QStringList{QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                        Shipped("benches/four-snx2.ini"), QStringLiteral("--settings"), path(name + QStringLiteral(".ini")),
                        QStringLiteral("--log-dir"), path(name)} +
                c.option);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(out.contains("\x1b[32mPASS\x1b[0m"), c.coloured) << out.toStdString();
    EXPECT_EQ(out.contains('\x1b'), c.coloured);
  }
}

// A box listed with location id 0 could be programmed but never reopened for its verdict
// (0 marks an empty slot): it is kept out at discovery and makes the run's status 1, never
// a silent success.
TEST_F(CliRunTest, ABoxListedWithLocationIdZeroIsLeftOutAndFailsTheStatus) {
  const QString bench = write(QStringLiteral("zero.ini"),
                              "[Bench]\nTiming=instant\nLibraryVersion=0x30118\n"
                              "[Device0]\nType=5\nDescription=KESTO-1A\nLocationId=0\nChip=SNX2\n"
                              "[Device1]\nType=5\nDescription=KESTO-1A\nLocationId=0x1012\nChip=SNX2\n");
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                  QStringLiteral("--bench"), bench}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
  const QString line = QStringLiteral(
      "ERROR! 'KESTO-1A' box 0 of the device list has location id 0 - it cannot be reopened by it and is left out.");
  EXPECT_TRUE(r.outLines().contains(line)) << r.out.toStdString();
  EXPECT_TRUE(dailyLog().contains(line));
  EXPECT_TRUE(r.err.contains(QLatin1String("1 box(es) listed with location id 0 were left out of the run.")))
      << r.err.toStdString();
  const std::vector<QJsonObject> records = jsonLines();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("location_id").toString(), QStringLiteral("00001012"));
  EXPECT_EQ(records[0].value("verdict").toString(), QStringLiteral("pass"));
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 1);

  // The same with --expect-boxes 2: both boxes were found.
  const Result expected = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                         QStringLiteral("--bench"), bench, QStringLiteral("--expect-boxes"),
                                         QStringLiteral("2")}));
  EXPECT_EQ(expected.exitCode, 1);
  EXPECT_FALSE(expected.err.contains(QLatin1String("expected (--expect-boxes)"))) << expected.err.toStdString();
}

#ifndef Q_OS_WIN
// A file name that is not valid UTF-8 (bytes from another system's encoding) is opened by its
// own bytes, and shown with U+FFFD where they are. Windows passes arguments as text.
TEST_F(CliRunTest, AnImageWhoseNameIsNotValidUtf8IsOpenedByItsBytes) {
  QFile sample(Shipped("roms/sample-snx2-small.rom"));
  ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
  const QByteArray bytes = sample.readAll();
  const QByteArray native = QFile::encodeName(path(QStringLiteral("sub"))) + "/caf\xE9-\xFF.rom";  // Latin-1 bytes
  ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("sub"))));
  std::FILE* f = std::fopen(native.constData(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), f), static_cast<std::size_t>(bytes.size()));
  std::fclose(f);
  // Removed by its bytes: the temporary folder's clean-up finds it only by its decoded name.
  struct Remove {
    QByteArray name;
    ~Remove() { std::remove(name.constData()); }
  } remove{native};

  // Started through the shell, the only way to hand a program an argument that is not text;
  // given relative to the working folder, as an operator types it.
  const QStringList rest = withFiles({QStringLiteral("--bench"), Shipped("benches/four-snx2.ini")});
  const Result r = Run(QStringLiteral("/bin/sh"),
                       QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" run \"$(printf 'sub/caf\\351-\\377.rom')\" \"$@\""),
                                   QStringLiteral(KESTO_CLI_PATH)} + rest,
                       dir_.path());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.outLines().contains(QStringLiteral("Passed 4 of 4 boxes. Yield: pass 4, fail 0, total 4."))) << r.out.toStdString();
  const std::vector<QJsonObject> records = jsonLines();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].value("image_file").toString(), QStringLiteral("caf\uFFFD-\uFFFD.rom"));
  EXPECT_EQ(records[0].value("image_size").toInt(), bytes.size());
}
#endif

}  // namespace
}  // namespace kesto::test
