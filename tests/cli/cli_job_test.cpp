// kesto-cli's jobs: "job create" then "job show", a job's options reaching its runs, the
// options a job fixes refused on the command line, and every job refused before any box is
// powered (the table the window's tests share).

#include "cli/cli_fixture.h"
#include "cli/cli_options.h"
#include "station/job_file.h"
#include "support/job_refusals.h"

#include <QJsonArray>
#include <QProcessEnvironment>

namespace kesto::test {
namespace {

// Runs the kesto-cli program as a child process against job files and compares its exit status,
// output and recorded files with what each job asks for. The fixture adds helpers that build
// argument lists, place images in the test's folder and start the program on a bridge library
// whose calls are logged. Job files come from a shared table of refusals, from text written
// directly, or from "job create" itself, and then go through "run" or "job show". State passes
// between steps through files in that folder, so the tests delete or count earlier records before
// a run whose records they check. The last test starts no process and calls the command-line
// parser directly.
class CliJobTest : public CliProcessTest {
 protected:
  // kesto-cli on the simulated bench built as the bridge library, its calls logged.
  Result runOnLibrary(const QStringList& args, const QString& bench, const QString& callLog) const {
    // The base class must be named here: the static Run below hides its Run, so an unqualified
    // call would find the two-argument list builder and not compile. The bench and the call log
    // path travel in the child's environment rather than as options.
    return CliProcessTest::Run(QStringLiteral(KESTO_CLI_PATH), withFiles(args) << QStringLiteral("--library") << QStringLiteral(KESTO_SIMBRIDGE_PATH),
               dir_.path(), 60000,
               {{QStringLiteral("KESTO_SIM_BENCH"), bench}, {QStringLiteral("KESTO_SIM_CALL_LOG"), callLog}});
  }

  // Copies a shipped image to a path under the test's folder, creating parent folders first, and
  // returns that path. A failed copy is recorded as a test failure, but the path is still
  // returned, so the caller goes on.
  QString copyImage(const char* shipped, const QString& as) const {
    const QString to = path(as);
    QDir().mkpath(QFileInfo(to).absolutePath());
    // QFile::copy does not overwrite an existing file, so without this removal a second copy to
    // the same name would fail.
    QFile::remove(to);
    EXPECT_TRUE(QFile::copy(Shipped(shipped), to));
    return to;
  }

  // Only builds the arguments of a "run" command and starts nothing. The caller passes the list to
  // run or runOnLibrary, usually by way of withFiles.
  static QStringList Run(const QString& job, const QStringList& more = {}) {
    return QStringList{QStringLiteral("run"), job} + more;
  }
};

// Takes every job of the shared refusal table through a full run. Each must end with status 2,
// print its expected lines, open no port and leave exactly one audit row. A valid job then runs on
// the same bench as the counterpart.
TEST_F(CliJobTest, RefusedJobsPowerNoSocket) {
  QDir().mkpath(path(QStringLiteral("jobs")));
  const QString calls = path(QStringLiteral("calls.log"));
  const QString records = path(QStringLiteral("records.sqlite"));  // beside the daily log folder
  for (const JobRefusal& c : WriteJobRefusals(path(QStringLiteral("jobs")))) {
    SCOPED_TRACE(c.name);
    // The call log and the daily log folder start empty for each case, so that a line found later
    // can only come from this run.
    QFile::remove(calls);
    QDir(logDir()).removeRecursively();
    // The station database is not deleted between cases, so its audit rows pile up. The count
    // taken before the run is what separates this case's row from those of earlier cases.
    const std::size_t auditBefore = AuditRowCount(records);
    const Result r = runOnLibrary(Run(c.job), Shipped("benches/four-snx2.ini"), calls);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
    // A job can be refused for several reasons at once. All of its expected lines must appear,
    // each with the program's prefix, in no particular order.
    for (const QString& line : c.lines) EXPECT_TRUE(r.err.contains(QStringLiteral("kesto-cli: ") + line)) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("kesto-cli: nothing could run: "))) << r.err.toStdString();
    // No port opened, no line raised, no box in the daily log, nothing in the JSON lines.
    const QByteArray log = FileBytes(calls);
    EXPECT_FALSE(log.contains("ZB_OpenEx")) << log.toStdString();
    // This is a prefix match: it covers ZB_SetDtr and any other call whose name begins with
    // ZB_Set.
    EXPECT_FALSE(log.contains("ZB_Set")) << log.toStdString();
    EXPECT_FALSE(dailyLog().contains(QStringLiteral("KESTO: "))) << dailyLog().toStdString();
    EXPECT_TRUE(jsonLines().empty());
    // The audit trail holds the refusal, with its reason.
    const std::vector<AuditRow> refused = AuditRowsOf(records, QStringLiteral("job refused"), QStringLiteral("cli"), auditBefore);
    // Has to be an ASSERT, because the next line reads refused[0], which does not exist when the
    // list is empty. Two rows would fail as well: one refused run leaves one refusal.
    ASSERT_EQ(refused.size(), 1u);
    // Only the first of the expected lines is looked for in the audit row, while standard error
    // was checked for all of them.
    EXPECT_TRUE(refused[0].to.contains(c.lines.first())) << refused[0].to.toStdString();
  }
  // The table's image with a job of its own runs, and the call log shows its boxes powered.
  QFile::remove(calls);
  const std::size_t auditBefore = AuditRowCount(records);
  // The job names its image by a bare file name, which is looked up beside the job file in the
  // jobs folder.
  WriteTestFile(path(QStringLiteral("jobs/good.kjob")), JobText(QStringLiteral("image.rom"), JobTestImage()));
  const Result good = runOnLibrary(Run(path(QStringLiteral("jobs/good.kjob"))), Shipped("benches/four-snx2.ini"), calls);
  EXPECT_EQ(good.exitCode, 0) << good.err.toStdString();
  // Gives the checks for absence in the loop their meaning: they would also pass if the log were
  // never filled, and here the same log does show the port calls once a job is accepted.
  EXPECT_TRUE(FileBytes(calls).contains("ZB_OpenEx"));
  const std::vector<AuditRow> loaded = AuditRowsOf(records, QStringLiteral("job loaded"), QStringLiteral("cli"), auditBefore);
  ASSERT_EQ(loaded.size(), 1u);
  // The audit text identifies the job by name, revision, path and the hash of the job file itself,
  // not that of the image.
  EXPECT_EQ(loaded[0].to, QStringLiteral("\"Boot A7\" revision \"C\", %1 (SHA-256 %2)")
                              .arg(QDir::toNativeSeparators(path(QStringLiteral("jobs/good.kjob"))),
                                   Sha256Of(path(QStringLiteral("jobs/good.kjob")))));
  EXPECT_TRUE(FileBytes(calls).contains("ZB_SetDtr"));
}

// Follows one job file through its life: created, read back, shown, shown again after its image
// changed, refused a second creation, then replaced by force. The steps depend on this order,
// since the later ones work on the changed image.
TEST_F(CliJobTest, CreateThenShow) {
  const QString image = copyImage("roms/sample-snx2-small.rom", QStringLiteral("jobs/images/boot.rom"));
  const QString job = path(QStringLiteral("jobs/boot.kjob"));
  // Kept as a constant list because the same command is run three times: to create the job, to be
  // refused because the file exists, and with --force added to a copy. Its relative paths start
  // from the test's folder.
  const QStringList create{QStringLiteral("job"),
                           QStringLiteral("create"),
                           QStringLiteral("jobs/images/boot.rom"),
                           QStringLiteral("--output"),
                           QStringLiteral("jobs/boot.kjob"),
                           QStringLiteral("--name"),
                           QStringLiteral("Boot A7"),
                           QStringLiteral("--revision"),
                           QStringLiteral("C"),
                           QStringLiteral("--quantity"),
                           QStringLiteral("25"),
                           QStringLiteral("--program"),
                           QStringLiteral("--fast-verify"),
                           QStringLiteral("--independent"),
                           QStringLiteral("--latency-timer"),
                           QStringLiteral("9"),
                           QStringLiteral("--expect-boxes"),
                           QStringLiteral("3"),
                           QStringLiteral("--serial-address"),
                           QStringLiteral("0x40"),
                           QStringLiteral("--serial-size"),
                           QStringLiteral("4"),
                           QStringLiteral("--serial-start"),
                           QStringLiteral("100"),
                           QStringLiteral("--serial-last"),
                           QStringLiteral("200")};
  const Result made = run(create);
  ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
  EXPECT_EQ(made.out, QStringLiteral("Job \"Boot A7\" revision \"C\" written to %1: image boot.rom (SNX2, SHA-256 %2).\n")
                          .arg(QDir::toNativeSeparators(job), Sha256Of(image)));

  // The whole structure is compared at the end, so a field not set here must come back with its
  // default value. A field added to JobFile and covered by its comparison is thus checked too.
  JobFile expected;
  expected.name = QStringLiteral("Boot A7");
  expected.revision = QStringLiteral("C");
  expected.quantity = 25;
  expected.image = QStringLiteral("images/boot.rom");  // from the job's folder
  // The field holds the raw hash of 32 bytes, whereas Sha256Of returns it as 64 hexadecimal
  // digits.
  expected.imageSha256 = QByteArray::fromHex(Sha256Of(image).toLatin1());
  expected.generation = ChipGeneration::SNX2;
  expected.program = true;
  // The command gave --program without --verify, so the job programs only. Giving neither selects
  // both phases, as the SNX1 job at the end of this test shows.
  expected.verify = false;
  expected.fastVerify = true;
  expected.independentBoxes = true;
  expected.latencyTimerMs = 9;
  expected.expectedBoxes = 3;
  // Serial settings stay as pairs of key and text: the address remains "0x40" and is not turned
  // into 64. Only the options that were given appear, so there is no entry for the step or the
  // format.
  expected.serial = {{QStringLiteral("Address"), QStringLiteral("0x40")},
                     {QStringLiteral("Size"), QStringLiteral("4")},
                     {QStringLiteral("Start"), QStringLiteral("100")},
                     {QStringLiteral("Last"), QStringLiteral("200")}};
  const JobFileRead read = ReadJobFile(job);
  ASSERT_TRUE(read.loaded) << read.error.toStdString();
  EXPECT_EQ(read.loaded->job, expected);

  const Result shown = run({QStringLiteral("job"), QStringLiteral("show"), job});
  EXPECT_EQ(shown.exitCode, 0) << shown.err.toStdString();
  // The complete output in its order: an added, missing or moved line fails the comparison. The
  // image appears with its full path, although the job stores it relative to its own folder.
  const QStringList lines{
      QStringLiteral("Job file:          ") + QDir::toNativeSeparators(job),
      QStringLiteral("Job file SHA-256:  ") + Sha256Of(job),
      QStringLiteral("Name:              Boot A7"),
      QStringLiteral("Revision:          C"),
      QStringLiteral("Quantity:          25"),
      QStringLiteral("Image:             ") + QDir::toNativeSeparators(image),
      QStringLiteral("Image SHA-256:     ") + Sha256Of(image),
      QStringLiteral("Generation:        SNX2"),
      QStringLiteral("Phases:            program"),
      QStringLiteral("FastVerify:        on"),
      QStringLiteral("LatencyTimer:      9 ms"),
      QStringLiteral("ExpectedBoxes:     3"),
      QStringLiteral("IndependentBoxes:  on"),
      QStringLiteral("Serial numbers:    Address=0x40 Size=4 Start=100 Last=200"),
      QStringLiteral("Image check:       the image is there and is the job's."),
  };
  EXPECT_EQ(shown.outLines(), lines);

  // The image changed: show says so, naming both hashes, with status 1.
  const QString before = Sha256Of(image);
  QByteArray bytes = FileBytes(image);
  // Flips the lowest bit of one byte. The file keeps its name and its length, so the content hash
  // is what gives the change away.
  bytes[100] = static_cast<char>(bytes[100] ^ 1);
  write(QStringLiteral("jobs/images/boot.rom"), bytes);
  const Result changed = run({QStringLiteral("job"), QStringLiteral("show"), job});
  EXPECT_EQ(changed.exitCode, 1);
  // Sha256Of(image) is computed after the change and so gives the hash found now, while "before"
  // is the one the job still expects.
  EXPECT_TRUE(changed.err.contains(
      QStringLiteral("kesto-cli: ERROR! File: \"boot.rom\" - SHA-256 %1, not the expected %2.").arg(Sha256Of(image), before)))
      << changed.err.toStdString();
  EXPECT_EQ(changed.outLines().last(), QStringLiteral("Image check:       the job's image is not usable (see above)."));

  // An existing job is replaced only with --force.
  const QByteArray kept = FileBytes(job);
  // The image has changed since the job was made, so a rewritten job would hold another hash. The
  // byte comparison below would therefore notice a replacement that happened despite the refusal.
  const Result again = run(create);
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(again.err, QStringLiteral("kesto-cli: job file \"%1\" exists: give --force to replace it.\n").arg(QDir::toNativeSeparators(job)));
  EXPECT_EQ(FileBytes(job), kept);
  const Result forced = run(QStringList(create) << QStringLiteral("--force"));
  EXPECT_EQ(forced.exitCode, 0) << forced.err.toStdString();
  ASSERT_TRUE(ReadJobFile(job).loaded);
  // The hash is now that of the changed image, which shows that --force really wrote a new job and
  // did not just return success with the old file in place.
  EXPECT_EQ(ReadJobFile(job).loaded->job.imageSha256.toHex(), Sha256Of(image).toLatin1());

  // An image that does not load is refused with the loader's own line, and nothing written;
  // an SNX1 image makes an SNX1 job.
  const Result missing = run({QStringLiteral("job"), QStringLiteral("create"), QStringLiteral("none.rom"), QStringLiteral("--output"),
                              QStringLiteral("none.kjob"), QStringLiteral("--name"), QStringLiteral("N"), QStringLiteral("--revision"),
                              QStringLiteral("1")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, QStringLiteral("kesto-cli: ERROR! File: \"none.rom\" - not found.\n"));
  // The load fails before the output is created, so no partial or empty job file is left behind.
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("none.kjob"))));
  const QString snx1 = copyImage("roms/sample-snx1.rom", QStringLiteral("one.rom"));
  const Result first = run({QStringLiteral("job"), QStringLiteral("create"), snx1, QStringLiteral("--output"),
                            QStringLiteral("one.kjob"), QStringLiteral("--name"), QStringLiteral("N"), QStringLiteral("--revision"),
                            QStringLiteral("1")});
  EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
  const JobFileRead one = ReadJobFile(path(QStringLiteral("one.kjob")));
  ASSERT_TRUE(one.loaded);
  EXPECT_EQ(one.loaded->job.generation, ChipGeneration::SNX1);
  // The image was given by its path under the test's folder. The job lies in the same folder, so
  // the stored path shrinks to the bare file name.
  EXPECT_EQ(one.loaded->job.image, QStringLiteral("one.rom"));
  EXPECT_TRUE(one.loaded->job.program && one.loaded->job.verify);  // neither given: both
  // No --latency-timer was given, so this is the default that "job create" writes, and likewise
  // the quantity below stays unset.
  EXPECT_EQ(one.loaded->job.latencyTimerMs, 4);
  EXPECT_FALSE(one.loaded->job.quantity);
}

// The job's phases, latency timer, FastVerify and serial numbers are its runs', whatever the
// settings say; the settings file keeps its own values. Options the job does not fix work as
// without a job.
TEST_F(CliJobTest, TheJobsOptionsReachItsRuns) {
  // The settings differ from the jobs made below wherever it matters: latency timer 2 against 9,
  // FastVerify off against on, serial numbers from 5000 against 100. A value in a record therefore
  // shows which of the two sources it came from.
  const QByteArray settings =
      "[Settings]\nProg=1\nVeri=1\nLatencyTimer=2\nFastVerify=0\n[Serial]\nAddress=0x80\nSize=4\nStart=5000\nLast=6000\n";
  write(QStringLiteral("settings.ini"), settings);
  copyImage("roms/sample-snx2-small.rom", QStringLiteral("x.rom"));
  // The list ends with --output on purpose: each use appends the file name first, which becomes
  // that option's value, and then its own further options. Anything put after --output here would
  // be taken as the file name.
  const QStringList create{QStringLiteral("job"),           QStringLiteral("create"),      QStringLiteral("x.rom"),
                           QStringLiteral("--name"),        QStringLiteral("J"),           QStringLiteral("--revision"),
                           QStringLiteral("1"),             QStringLiteral("--latency-timer"), QStringLiteral("9"),
                           QStringLiteral("--serial-address"), QStringLiteral("0x40"),     QStringLiteral("--serial-size"),
                           QStringLiteral("4"),             QStringLiteral("--serial-start"), QStringLiteral("100"),
                           QStringLiteral("--serial-last"), QStringLiteral("200"),         QStringLiteral("--output")};
  ASSERT_EQ(run(QStringList(create) << QStringLiteral("fast.kjob") << QStringLiteral("--fast-verify")).exitCode, 0);
  ASSERT_EQ(run(QStringList(create) << QStringLiteral("write.kjob") << QStringLiteral("--program")).exitCode, 0);

  const struct {
    const char* job;
    QJsonArray phases;
    // The bench has four boxes, so FastVerify gives one line per box, 4 in all. The second job has
    // neither FastVerify nor a verify phase and gives none.
    int fastVerifyLines;  // "SNX2 3M baud - OK." in the daily log: a box raised between the phases
  } cases[] = {
      {"fast.kjob", QJsonArray{QStringLiteral("program"), QStringLiteral("verify")}, 4},
      {"write.kjob", QJsonArray{QStringLiteral("program")}, 0},
  };
  // Declared outside the loop because the numbering carries on from one job to the next: the four
  // boxes of fast.kjob take 100 to 103 and those of write.kjob 104 to 107. Both jobs have the same
  // name, revision and serial options.
  int serial = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    // Clears the JSON lines and the daily log so that the counts below belong to this case alone.
    // The settings file and the station database are kept, so the second run meets whatever the
    // first one stored there.
    QFile::remove(jsonPath());
    QDir(logDir()).removeRecursively();
    // The bench and the operator are not fixed by a job, so they are still taken from the command
    // line beside it.
    const Result r = run(withFiles(Run(QString::fromLatin1(c.job), {QStringLiteral("--bench"), Shipped("benches/four-snx2.ini"),
                                                                     QStringLiteral("--operator"), QStringLiteral("Ann")})));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    const std::vector<QJsonObject> lines = jsonLines();
    ASSERT_EQ(lines.size(), 4u);
    for (const QJsonObject& line : lines) {
      EXPECT_EQ(line.value(QStringLiteral("latency_timer_ms")).toInt(), 9);
      EXPECT_EQ(line.value(QStringLiteral("phases_requested")).toArray(), c.phases);
      EXPECT_EQ(line.value(QStringLiteral("operator")).toString(), QStringLiteral("Ann"));
      // The increment inside the macro is sound because EXPECT_EQ evaluates its arguments once. It
      // also demands that the JSON lines come in the order of their serial numbers.
      EXPECT_EQ(line.value(QStringLiteral("serial")).toString(), QString::number(serial++));  // the job's counter
      // Each record names the job it ran under.
      EXPECT_EQ(line.value(QStringLiteral("job_name")).toString(), QStringLiteral("J"));
      EXPECT_EQ(line.value(QStringLiteral("job_revision")).toString(), QStringLiteral("1"));
      // Both jobs are called J with revision 1, so the hash of the job file is the one of these
      // three fields that tells their records apart.
      EXPECT_EQ(line.value(QStringLiteral("job_sha256")).toString(),
                Sha256Of(path(QString::fromLatin1(c.job))));
    }
    EXPECT_EQ(dailyLog().count(QStringLiteral("SNX2 3M baud - OK.")), c.fastVerifyLines);
  }
  // The settings file is the settings' (a run writes only its counters into it).
  const AppSettings after = AppSettings::Load(settingsPath());
  // Still the values written at the start, after two runs that used 9 ms and, in one of them,
  // FastVerify.
  EXPECT_EQ(after.LatencyTimer, 2);
  EXPECT_FALSE(after.FastVerify);
  // Looks at the raw text: eight serial numbers were used up by the jobs, and the settings' own
  // start has not moved.
  EXPECT_TRUE(FileBytes(settingsPath()).contains("Start=5000"));
}

// Gives "run" a job together with one option at a time that the job fixes. Each must be refused
// with the same wording before a log folder is even created.
TEST_F(CliJobTest, OptionsTheJobFixesAreRefused) {
  copyImage("roms/sample-snx2-small.rom", QStringLiteral("x.rom"));
  // The job is made with the required options only. The serial options, for example, are refused
  // although this job sets up no serial numbers: having a job is enough, whatever it contains.
  ASSERT_EQ(run({QStringLiteral("job"), QStringLiteral("create"), QStringLiteral("x.rom"), QStringLiteral("--output"),
                 QStringLiteral("j.kjob"), QStringLiteral("--name"), QStringLiteral("J"), QStringLiteral("--revision"),
                 QStringLiteral("1")})
                .exitCode,
            0);
  const QString bench = Shipped("benches/four-snx2.ini");
  // The values are usable ones, so the refusal is about the option and not its value. Even
  // --image-sha256 with the image's true hash is refused. The list l.txt is not created by this
  // test, and the error is still the job's.
  const struct {
    QStringList args;
    const char* option;
  } cases[] = {
      {{QStringLiteral("--program")}, "program"},
      {{QStringLiteral("--verify")}, "verify"},
      {{QStringLiteral("--fast-verify")}, "fast-verify"},
      {{QStringLiteral("--independent"), QStringLiteral("--watch")}, "independent"},
      {{QStringLiteral("--latency-timer"), QStringLiteral("5")}, "latency-timer"},
      {{QStringLiteral("--expect-boxes"), QStringLiteral("4")}, "expect-boxes"},
      {{QStringLiteral("--image-sha256"), Sha256Of(path(QStringLiteral("x.rom")))}, "image-sha256"},
      {{QStringLiteral("--serial-address"), QStringLiteral("0x40")}, "serial-address"},
      {{QStringLiteral("--serial-size"), QStringLiteral("4")}, "serial-size"},
      {{QStringLiteral("--serial-start"), QStringLiteral("1")}, "serial-start"},
      {{QStringLiteral("--serial-step"), QStringLiteral("1")}, "serial-step"},
      {{QStringLiteral("--serial-last"), QStringLiteral("9")}, "serial-last"},
      {{QStringLiteral("--serial-format"), QStringLiteral("le")}, "serial-format"},
      {{QStringLiteral("--serial-list"), QStringLiteral("l.txt")}, "serial-list"},
      {{QStringLiteral("--serial-fill"), QStringLiteral("0")}, "serial-fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const Result r = run(withFiles(Run(QStringLiteral("j.kjob"), QStringList{QStringLiteral("--bench"), bench} + c.args)));
    EXPECT_EQ(r.exitCode, 2);
    // Compares all of standard error, so the refusal must be the sole message, followed by the
    // help hint.
    EXPECT_EQ(r.err, QStringLiteral("kesto-cli: Option --%1 is not taken with a job: the job \"j.kjob\" fixes it.\n"
                                    "Try \"kesto-cli --help\".\n")
                         .arg(QLatin1String(c.option)));
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    // Holds from the first case on, which also shows that "job create" above left no daily log
    // folder.
    EXPECT_FALSE(QFileInfo::exists(logDir()));
  }
  // The same options with the image itself are taken as ever.
  const Result plain = run(withFiles(Run(QStringLiteral("x.rom"), {QStringLiteral("--bench"), bench, QStringLiteral("--program")})));
  // The same bench and image succeed with --program once the job is out of the way, so the
  // refusals above come from the job and not from the setup.
  EXPECT_EQ(plain.exitCode, 0) << plain.err.toStdString();
}

// The job commands' own command line, from the one option table.
TEST(CliJobOptionsTest, TheJobCommandsCommandLine) {
  const QString job = QStringLiteral("job");
  const QString create = QStringLiteral("create");
  // The three options that "job create" cannot do without. Cases about another mistake append them
  // so that no missing option is reported instead, while cases about a missing one spell out the
  // other two.
  const QStringList named{QStringLiteral("--output"), QStringLiteral("j.kjob"), QStringLiteral("--name"), QStringLiteral("N"),
                          QStringLiteral("--revision"), QStringLiteral("R")};
  // Parsing alone is tested, so none of the named files has to exist. The wording depends on the
  // direction of the mistake: an option foreign to a job command "does not belong to" it, while an
  // option of "job create" given to "run" or "list" is reported as belonging to "job create".
  // Limits are probed from outside: quantity 0 where 1 is the least, and latency 300 where 255 is
  // the most.
  const struct {
    QStringList args;
    QString error;  // empty: accepted
  } cases[] = {
      {{job}, QStringLiteral("No job command given: use \"kesto-cli job create IMAGE ...\" or \"kesto-cli job show FILE\".")},
      {{job, QStringLiteral("make")}, QStringLiteral("Unknown job command \"make\": the job commands are \"create\" and \"show\".")},
      {{job, create}, QStringLiteral("No ROM image given: use \"kesto-cli job create IMAGE --output FILE ...\".")},
      {{job, QStringLiteral("show")}, QStringLiteral("No job file given: use \"kesto-cli job show FILE\".")},
      {QStringList{job, create, QStringLiteral("x.rom")} + named, {}},
      {QStringList{job, create, QStringLiteral("x.rom"), QStringLiteral("y.rom")} + named,
       QStringLiteral("Unexpected argument \"y.rom\": \"job create\" takes one file.")},
      {{job, create, QStringLiteral("x.rom"), QStringLiteral("--name"), QStringLiteral("N"), QStringLiteral("--revision"),
        QStringLiteral("R")},
       QStringLiteral("Option --output is needed: the job file to write.")},
      {{job, create, QStringLiteral("x.rom"), QStringLiteral("--output"), QStringLiteral("j.kjob"), QStringLiteral("--revision"),
        QStringLiteral("R")},
       QStringLiteral("Option --name is needed: the job's name.")},
      {{job, create, QStringLiteral("x.rom"), QStringLiteral("--output"), QStringLiteral("j.kjob"), QStringLiteral("--name"),
        QStringLiteral("N")},
       QStringLiteral("Option --revision is needed: the job's revision.")},
      {{job, create, QStringLiteral("x.rom"), QStringLiteral("--output"), QStringLiteral("j.ini"), QStringLiteral("--name"),
        QStringLiteral("N"), QStringLiteral("--revision"), QStringLiteral("R")},
       QStringLiteral("Option --output names a job file, ending in \".kjob\", not \"j.ini\".")},
      {QStringList{job, create, QStringLiteral("x.rom"), QStringLiteral("--quantity"), QStringLiteral("0")} + named,
       QStringLiteral("Option --quantity takes a whole number of chips from 1, not \"0\".")},
      {QStringList{job, create, QStringLiteral("x.rom"), QStringLiteral("--latency-timer"), QStringLiteral("300")} + named,
       QStringLiteral("Option --latency-timer wants a whole number of milliseconds from 1 to 255, not \"300\".")},
      {QStringList{job, create, QStringLiteral("x.rom"), QStringLiteral("--bench"), QStringLiteral("b.ini")} + named,
       QStringLiteral("Option --bench does not belong to \"job create\".")},
      {QStringList{job, create, QStringLiteral("x.rom"), QStringLiteral("--image-sha256"), QString(64, QLatin1Char('a'))} + named,
       QStringLiteral("Option --image-sha256 does not belong to \"job create\".")},
      {{job, QStringLiteral("show"), QStringLiteral("j.kjob"), QStringLiteral("--name"), QStringLiteral("N")},
       QStringLiteral("Option --name does not belong to \"job show\".")},
      {{QStringLiteral("run"), QStringLiteral("x.rom"), QStringLiteral("--name"), QStringLiteral("N")},
       QStringLiteral("Option --name belongs to \"job create\", not to \"run\".")},
      {{QStringLiteral("list"), QStringLiteral("--force")}, QStringLiteral("Option --force belongs to \"job create\", not to \"list\".")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    // Compared as std::string, which GoogleTest prints as readable text when a case fails. Only
    // the error is checked: an accepted command line must leave it empty, and the other parsed
    // values are not looked at.
    EXPECT_EQ(cli::ParseCommandLine(c.args).error.toStdString(), c.error.toStdString());
  }
}

}  // namespace
}  // namespace kesto::test
