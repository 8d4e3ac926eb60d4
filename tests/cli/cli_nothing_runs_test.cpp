// kesto-cli ends with status 2, a message that says why and nothing recorded, whenever no
// box could be given a verdict: a bad command line, files it cannot use, no usable bridge,
// an image that does not load, no box, or an image for the other chip generation.

#include "cli/cli_fixture.h"

#include <QFileInfo>

namespace kesto::test {
namespace {

class CliNothingRunsTest : public CliProcessTest {};

TEST_F(CliNothingRunsTest, EachCauseEndsWithStatusTwoAndRecordsNothing) {
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QString four = Shipped("benches/four-snx2.ini");
  const QString foreign = write(QStringLiteral("foreign.ini"),
                                InstantBench({QStringLiteral("Type=8\nDescription=USB <-> Serial Cable\nChip=none")}));
  const QString unopened = write(QStringLiteral("unopened.ini"), InstantBench({QStringLiteral("FailOpen=1")}));
  const QString misspelt = write(QStringLiteral("misspelt.ini"), InstantBench({QString()}, QStringLiteral("Colour=blue")));
  QByteArray oldText = InstantBench({QString()});
  oldText.replace("LibraryVersion=0x30118", "LibraryVersion=0x30117");
  const QString oldLibrary = write(QStringLiteral("old.ini"), oldText);
  const QString missing = path(QStringLiteral("missing"));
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
  const Case cases[] = {
      {"unknown option", {run, image, QStringLiteral("--frobnicate")}, QStringLiteral("Unknown option 'frobnicate'."), {}, {}},
      {"no image", {run}, QStringLiteral("No ROM image given"), {}, {}},
      {"two images", {run, image, image}, QStringLiteral("one ROM image per run"), {}, {}},
      {"bench and library", {run, image, bench, four, QStringLiteral("--library"), QStringLiteral("zbbrix")},
       QStringLiteral("exclude each other"), {}, {}},
      {"image not loaded", {run, missing + QStringLiteral(".rom"), bench, four},
       QStringLiteral("nothing could run: the ROM image could not be loaded."), QStringLiteral("ERROR! ROM File not loaded."),
       QStringLiteral("ERROR! ROM File not selected.")},
      {"no box among the devices", {run, image, bench, foreign},
       QStringLiteral("nothing could run: no programmer box could be opened."), {}, {}},
      {"no box opens", {run, image, bench, unopened}, QStringLiteral("nothing could run: no programmer box could be opened."),
       QStringLiteral("ERROR! KESTO: 0 - Failed to open port."), {}},
      {"generation mismatch", {run, Shipped("roms/sample-snx1.rom"), bench, four},
       QStringLiteral("nothing could run: the ROM image is for the other chip generation."),
       QStringLiteral("ERROR! Can't programm SNX2 Chip with SNX1 ROM file."), QStringLiteral("ERROR! KESTO: 0 - SNX1 ROM File loaded.")},
      {"watch with an image that does not load", {run, missing + QStringLiteral(".rom"), bench, four, QStringLiteral("--watch")},
       QStringLiteral("nothing could run: the ROM image could not be loaded."), QStringLiteral("not found."), {}},
      {"watch with no box", {run, image, bench, foreign, QStringLiteral("--watch")},
       QStringLiteral("nothing could run: no PROGRAM button could be watched."), {}, {}},
      {"missing library", {run, image, QStringLiteral("--library"), missing + QStringLiteral("/libzbbrix.so")},
       QStringLiteral("no box can be reached"), {}, {}},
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
       QStringLiteral("nothing could run: the ROM image could not be loaded."),
       QStringLiteral("ERROR! File: \"empty.rom\" - empty: it holds no whole 16-bit word."), {}},
      {"not the expected image", {run, image, bench, four, QStringLiteral("--image-sha256"), QString(64, QLatin1Char('0'))},
       QStringLiteral("nothing could run: the ROM image could not be loaded."),
       QStringLiteral(", not the expected 0000000000000000000000000000000000000000000000000000000000000000."),
       QStringLiteral(", not the expected 0000000000000000000000000000000000000000000000000000000000000000.")},
      {"a folder as the image", {run, path(QStringLiteral("roms.rom")), bench, four},
       QStringLiteral("nothing could run: the ROM image could not be loaded."),
       QStringLiteral("ERROR! File: \"roms.rom\" - a folder, not a ROM image file."),
       QStringLiteral("ERROR! File: \"roms.rom\" - a folder, not a ROM image file.")},
      {"settings folder missing",
       {run, image, bench, four, QStringLiteral("--settings"), missing + QStringLiteral("/settings.ini")},
       QStringLiteral("its folder does not exist"), {}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList args = c.args;
    if (!args.contains(QStringLiteral("--settings"))) args << QStringLiteral("--settings") << settingsPath();
    if (!args.contains(QStringLiteral("--json"))) args << QStringLiteral("--json") << jsonPath();
    args << QStringLiteral("--log-dir") << logDir();
    const Result r = CliProcessTest::Run(QStringLiteral(KESTO_CLI_PATH), args, dir_.path());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
    if (!c.out.isEmpty()) {
      EXPECT_TRUE(r.out.contains(c.out)) << r.out.toStdString();
    }
    if (!c.log.isEmpty()) {
      EXPECT_TRUE(dailyLog().contains(c.log + QStringLiteral("\r\n")));
    }
    EXPECT_TRUE(jsonLines().empty());
    EXPECT_FALSE(QFileInfo::exists(settingsPath())) << "no yield counted";
  }
}

}  // namespace
}  // namespace kesto::test
