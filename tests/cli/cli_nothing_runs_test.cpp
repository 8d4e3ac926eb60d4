// kesto-cli ends with status 2, a message that says why and nothing recorded, whenever no
// box could be given a verdict: a bad command line, files it cannot use, no usable bridge,
// an image that does not load, no box, or an image for the other chip generation.

#include "cli/cli_fixture.h"

#include <QFileInfo>

namespace kesto::test {
namespace {

// Starts kesto-cli with one cause of failure at a time and checks that it ends with status 2,
// names the cause and leaves neither JSON lines nor a settings file behind. A table holds the
// causes and the texts expected in standard error, standard output and the daily log; its rows
// share one folder and the same record files, so a record left by one row would also fail the rows
// after it. The last test takes the command that a failed run suggests, runs it as printed and
// expects full success.
class CliNothingRunsTest : public CliProcessTest {};

TEST_F(CliNothingRunsTest, EachCauseEndsWithStatusTwoAndRecordsNothing) {
  // A good image and a good bench are the base of the rows, so that the one thing changed in a row
  // is what stops the run.
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QString four = Shipped("benches/four-snx2.ini");
  // Two ways to have no usable box: here the device is not a programmer box at all, while
  // FailOpen=1 below gives a box that is listed but does not open. Both end in the same error
  // text; only the second prints a failed port line for KESTO: 0.
  const QString foreign = write(QStringLiteral("foreign.ini"),
                                InstantBench({QStringLiteral("Type=8\nDescription=USB <-> Serial Cable\nChip=none")}));
  const QString unopened = write(QStringLiteral("unopened.ini"), InstantBench({QStringLiteral("FailOpen=1")}));
  // The second argument adds a line with a key the bench format does not know; the row expects the
  // error to name that key, Colour.
  const QString misspelt = write(QStringLiteral("misspelt.ini"), InstantBench({QString()}, QStringLiteral("Colour=blue")));
  QByteArray oldText = InstantBench({QString()});
  // One below the version the other benches report: 0x30118 is accepted and 0x30117 is too old.
  // replace() changes nothing if the text is not there, and the row would then fail because the
  // run succeeds.
  oldText.replace("LibraryVersion=0x30118", "LibraryVersion=0x30117");
  const QString oldLibrary = write(QStringLiteral("old.ini"), oldText);
  // Never created. The rows build their absent files from it, such as missing.ini, or
  // missing/settings.ini for a file whose folder is absent too.
  const QString missing = path(QStringLiteral("missing"));
  // A folder whose name ends in .rom, so that its name alone does not give it away as something
  // other than an image.
  ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("roms.rom"))));

  struct Case {
    const char* name;
    QStringList args;     // the fixture's settings, log and JSON files are added unless named here
    QString err;          // in standard error
    QString out;          // in standard output (may be empty)
    QString log;          // in the daily log (may be empty)
  };
  const QString run = QStringLiteral("run");
  const QString bench = QStringLiteral("--bench");
  // A row holds one text per stream, so a cause with two things to say has two rows, as the
  // library that is not found does. The image called empty is one byte long: half a 16-bit word,
  // hence no whole one. The --watch rows must end by themselves as well, instead of waiting for a
  // button that nobody can press.
  const Case cases[] = {
      {"unknown option", {run, image, QStringLiteral("--frobnicate")}, QStringLiteral("Unknown option 'frobnicate'."), {}, {}},
      {"no image", {run}, QStringLiteral("No ROM image given"), {}, {}},
      {"two images", {run, image, image}, QStringLiteral("one ROM image per run"), {}, {}},
      {"bench and library", {run, image, bench, four, QStringLiteral("--library"), QStringLiteral("zbbrix")},
       QStringLiteral("exclude each other"), {}, {}},
      {"image not loaded", {run, QStringLiteral("missing.rom"), bench, four},
       QStringLiteral("nothing could run: the ROM image could not be loaded from \"%1\": no such file; give the path of a .rom file as IMAGE.")
           .arg(QDir::toNativeSeparators(path(QStringLiteral("missing.rom")))),
       QStringLiteral("ERROR! ROM File not loaded."), QStringLiteral("ERROR! ROM File not selected.")},
      {"no box among the devices", {run, image, bench, foreign},
       QStringLiteral("nothing could run: no programmer box could be opened."), {}, {}},
      {"no box opens", {run, image, bench, unopened}, QStringLiteral("nothing could run: no programmer box could be opened."),
       QStringLiteral("ERROR! KESTO: 0 - Failed to open port."), {}},
      {"generation mismatch", {run, Shipped("roms/sample-snx1.rom"), bench, four},
       QStringLiteral("nothing could run: the ROM image is for the other chip generation."),
       QStringLiteral("ERROR! Can't programm SNX2 Chip with SNX1 ROM file."), QStringLiteral("ERROR! KESTO: 0 - SNX1 ROM File loaded.")},
      {"watch with an image that does not load", {run, missing + QStringLiteral(".rom"), bench, four, QStringLiteral("--watch")},
       QStringLiteral("nothing could run: the ROM image could not be loaded from \"%1.rom\"").arg(missing),
       QStringLiteral("not found."), {}},
      {"watch with no box", {run, image, bench, foreign, QStringLiteral("--watch")},
       QStringLiteral("nothing could run: no PROGRAM button could be watched."), {}, {}},
      {"missing library", {run, image, QStringLiteral("--library"), missing + QStringLiteral("/libzbbrix.so")},
       QStringLiteral("no box can be reached"), {}, {}},
      {"missing library: the simulated bench is suggested",
       {run, image, QStringLiteral("--library"), missing + QStringLiteral("/libzbbrix.so")},
       QStringLiteral("without boxes or their library, try the simulated bench: "), {}, {}},
      {"missing bench file", {run, image, bench, missing + QStringLiteral(".ini")},
       QStringLiteral("Bench file \"%1.ini\" cannot be read: no such file.").arg(missing), {}, {}},
      {"a folder as bench file", {run, image, bench, dir_.path()},
       QStringLiteral("Bench file \"%1\" cannot be read: it is a folder, not a file.").arg(dir_.path()), {}, {}},
      {"an option value that is an option", {run, image, bench, four, QStringLiteral("--json"), QStringLiteral("-v")},
       QStringLiteral("Option --json needs a value, not the option \"-v\"."), {}, {}},
      {"colour choice unknown", {run, image, bench, four, QStringLiteral("--color=sometimes")},
       QStringLiteral("Option --color takes \"auto\", \"always\" or \"never\", not \"sometimes\"."), {}, {}},
      {"unusable bench file", {run, image, bench, misspelt}, QStringLiteral("Colour"), {}, {}},
      {"library too old", {run, image, bench, oldLibrary}, QStringLiteral("the bridge library is too old"),
       QStringLiteral("ERROR! ZBBRIX.dll library too old."), {}},
      {"JSON file cannot be written",
       {run, image, bench, four, QStringLiteral("--json"), missing + QStringLiteral("/results.jsonl")},
       QStringLiteral("cannot be written"), {}, {}},
      {"an option without its value", {run, image, bench, four, QStringLiteral("--json"), QStringLiteral("--program")},
       QStringLiteral("Option --json needs a value, not the option \"--program\"."), {}, {}},
      {"expected boxes not a number", {run, image, bench, four, QStringLiteral("--expect-boxes"), QStringLiteral("four")},
       QStringLiteral("--expect-boxes takes a number of boxes from 1 to 10"), {}, {}},
      {"empty image", {run, write(QStringLiteral("empty.rom"), QByteArray(1, 'x')), bench, four},
       QStringLiteral("nothing could run: the ROM image could not be loaded from \"%1\" (the lines above say why).")
           .arg(path(QStringLiteral("empty.rom"))),
       QStringLiteral("ERROR! File: \"empty.rom\" - empty: it holds no whole 16-bit word."), {}},
      {"not the expected image", {run, image, bench, four, QStringLiteral("--image-sha256"), QString(64, QLatin1Char('0'))},
       QStringLiteral("nothing could run: the ROM image could not be loaded from \"%1\" (the lines above say why).").arg(image),
       QStringLiteral(", not the expected 0000000000000000000000000000000000000000000000000000000000000000."),
       QStringLiteral(", not the expected 0000000000000000000000000000000000000000000000000000000000000000.")},
      {"a folder as the image", {run, path(QStringLiteral("roms.rom")), bench, four},
       QStringLiteral("nothing could run: the ROM image could not be loaded from \"%1\" (the lines above say why).")
           .arg(path(QStringLiteral("roms.rom"))),
       QStringLiteral("ERROR! File: \"roms.rom\" - a folder, not a ROM image file."),
       QStringLiteral("ERROR! File: \"roms.rom\" - a folder, not a ROM image file.")},
      {"settings folder missing",
       {run, image, bench, four, QStringLiteral("--settings"), missing + QStringLiteral("/settings.ini")},
       QStringLiteral("its folder does not exist"), {}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList args = c.args;
    // Added only where the row has none of its own, since a second one would change what the row
    // tests. The check compares whole arguments, so a row must write the option and its value as
    // two strings; --settings=x would not be seen.
    if (!args.contains(QStringLiteral("--settings"))) args << QStringLiteral("--settings") << settingsPath();
    if (!args.contains(QStringLiteral("--json"))) args << QStringLiteral("--json") << jsonPath();
    args << QStringLiteral("--log-dir") << logDir();
    // The working folder is the fixture's folder, which is why the row with the bare name
    // missing.rom expects that folder's full path in the message.
    const Result r = CliProcessTest::Run(QStringLiteral(KESTO_CLI_PATH), args, dir_.path());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
    if (!c.out.isEmpty()) {
      EXPECT_TRUE(r.out.contains(c.out)) << r.out.toStdString();
    }
    // The guard is needed: with an empty text the check would look for a bare line end, and fail
    // for a cause that logs nothing.
    if (!c.log.isEmpty()) {
      // The line end is part of the match, so the expected text must reach the end of its log
      // line.
      EXPECT_TRUE(dailyLog().contains(c.log + QStringLiteral("\r\n")));
    }
    EXPECT_TRUE(jsonLines().empty());
    // The yield counters are saved in this file and no row creates it beforehand, so its mere
    // existence would mean that a run had counted boxes.
    EXPECT_FALSE(QFileInfo::exists(settingsPath())) << "no yield counted";
  }
}

// Without the maker's library, the suggested command is one a newcomer can paste: it runs
// the sample image on the simulated bench, and every box passes.
TEST_F(CliNothingRunsTest, TheSuggestedSimulatedBenchCommandRuns) {
  const Result failed = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                       QStringLiteral("--library"), path(QStringLiteral("none/libzbbrix.so"))}));
  ASSERT_TRUE(failed.finished);
  EXPECT_EQ(failed.exitCode, 2);
  const QString lead = QStringLiteral("try the simulated bench: ");
  const int at = failed.err.indexOf(lead);
  // indexOf gives -1 when the suggestion is not printed; stopping here keeps mid() from cutting a
  // command out of unrelated text.
  ASSERT_GE(at, 0) << failed.err.toStdString();
  const QString command = failed.err.mid(at + lead.size()).section(QLatin1Char('\n'), 0, 0);
  QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  // The words are the program, run, the image, --bench and the bench file. The split is at spaces,
  // so a path with a space in it would give more than five.
  ASSERT_EQ(words.size(), 5) << command.toStdString();
  EXPECT_EQ(words.mid(1, 1), QStringList{QStringLiteral("run")});
  EXPECT_EQ(words.at(3), QStringLiteral("--bench"));
  // takeFirst removes the program's name and leaves its arguments, so it has to come after the
  // checks by position above. A relative name is taken from the folder the failed run worked in;
  // an absolute one stays as it is.
  const QString program = QDir(dir_.path()).absoluteFilePath(words.takeFirst());
  const Result tried = CliProcessTest::Run(program, withFiles(words), dir_.path());
  ASSERT_TRUE(tried.finished);
  EXPECT_EQ(tried.exitCode, 0) << tried.err.toStdString();
  // One line per box of the suggested bench. The failed run before it used the same JSON file and
  // wrote none, so all four come from this run.
  EXPECT_EQ(jsonLines().size(), 4u);
}

}  // namespace
}  // namespace kesto::test
