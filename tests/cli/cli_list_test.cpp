// "kesto-cli list": the station check on the simulated bench and on a library named by the
// settings file (a relative path taken from the settings file's folder), with and without
// --identify, and its exit status.

#include "cli/cli_fixture.h"

#include "link/library_bridge.h"

namespace kesto {
namespace {

using test::CliProcessTest;
using test::InstantBench;

// Starts kesto-cli with "list" and checks its standard output, its error text and its exit status.
// The device tests describe their devices in a bench file written just before the run, while the
// library test copies a real shared library into a station folder and starts the program from
// another one. Status 0 goes with at least one programmer box found; status 2 goes with no box, a
// library that is not found or a refused command line.
class CliList : public CliProcessTest {};

TEST_F(CliList, ListsEveryDeviceAndIdentifiesEveryBoxOnTheBench) {
  const QString bench = write(QStringLiteral("bench.ini"),
                              InstantBench({QString(), QStringLiteral("Type=6\nDescription=Other"),
                                            QStringLiteral("Mute=1\nSerialNumber=AB12")}));
  const Result r = run({QStringLiteral("list"), QStringLiteral("--identify"), QStringLiteral("--bench"), bench,
                        QStringLiteral("--settings"), settingsPath()});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1) << "a chip did not answer: " << r.err.toStdString();
  const QStringList lines = r.outLines();
  ASSERT_GE(lines.size(), 9) << r.out.toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("SIMULATED BENCH - no real box is used."));
  EXPECT_TRUE(lines.contains(QStringLiteral("Library version: 3.1.18 (0x00030118)"))) << r.out.toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral("Devices listed: 3")));
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "   0  type 5  location 00001011  serial \"SIM00001011\"  description \"KESTO-1A\"  -> KESTO: 0")))
      << r.out.toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "   1  type 6  location 00001012  serial \"SIM00001012\"  description \"Other\"  -> not a programmer box")));
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "   2  type 5  location 00001013  serial \"AB12\"  description \"KESTO-1A\"  -> KESTO: 1")));
  EXPECT_TRUE(lines.contains(QStringLiteral("Programmer boxes: 2")));
  EXPECT_EQ(lines.mid(lines.size() - 2),
            QStringList({QStringLiteral("KESTO: 0 - location 00001011 - chip: SNX2"),
                         QStringLiteral("KESTO: 1 - location 00001013 - chip: ERROR! no answer from the chip's ROM loader.")}));
}

TEST_F(CliList, WithoutIdentifyNoSocketIsPoweredAndNoBoxMeansStatusTwo) {
  const struct {
    const char* what;
    QStringList devices;
    int exitCode;
    const char* boxes;
  } cases[] = {
      {"one box", {QString()}, 0, "Programmer boxes: 1"},
      {"no programmer box", {QStringLiteral("Type=6")}, 2, "Programmer boxes: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString bench = write(QStringLiteral("bench.ini"), InstantBench(c.devices));
    const Result r = run({QStringLiteral("list"), QStringLiteral("--bench"), bench, QStringLiteral("--settings"),
                          settingsPath()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(r.outLines().contains(QString::fromLatin1(c.boxes))) << r.out.toStdString();
    // A "chip:" text is printed per box only when it is identified, so its absence is the sign
    // that --identify was not assumed.
    EXPECT_FALSE(r.out.contains(QLatin1String("chip:")));
  }
}

// The maker's library as the settings name it: a relative path from the settings file's
// folder, whatever the working folder.
TEST_F(CliList, FindsTheLibraryTheSettingsNameFromTheirFolder) {
  const QString libFile = QFileInfo(QStringLiteral(KESTO_TESTLIB_PATH)).fileName();
  ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("station/lib"))));
  ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("elsewhere"))));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KESTO_TESTLIB_PATH), path(QStringLiteral("station/lib/")) + libFile));
  const QString settings = write(QStringLiteral("station/kesto-prog.ini"),
                                 QStringLiteral("[Bridge]\nLibrary=lib/%1\n").arg(libFile).toUtf8());
  const Result r = Run(QStringLiteral(KESTO_CLI_PATH), {QStringLiteral("list"), QStringLiteral("--settings"), settings},
                       path(QStringLiteral("elsewhere")));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_FALSE(r.out.contains(QLatin1String("SIMULATED")));
  EXPECT_TRUE(r.outLines().contains(QStringLiteral("Library version: 3.1.18 (0x00030118)")));
  EXPECT_TRUE(r.outLines().contains(QStringLiteral("Programmer boxes: 1"))) << r.out.toStdString();

  // The same name from the working folder instead is not found there.
  const Result missing = Run(QStringLiteral(KESTO_CLI_PATH),
                             {QStringLiteral("list"), QStringLiteral("--settings"),
                              path(QStringLiteral("elsewhere/none.ini")), QStringLiteral("--library"), libFile},
                             path(QStringLiteral("station/lib")));
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_TRUE(missing.err.contains(QLatin1String("ERROR! Bridge library"))) << missing.err.toStdString();
}

#if defined(Q_OS_LINUX)
// A bare name on Linux: beside the program first, then where the dynamic loader looks for
// libraries (here a folder on LD_LIBRARY_PATH of the program's process, as the maker's
// installer's folder in ld.so.conf would be). The program runs from a folder of its own
// (a copy), beside which the test puts a stand-in or not; the one on the loader's path is
// the complete stand-in or the one without two symbols.
TEST_F(CliList, ABareNameIsLookedForBesideTheProgramThenWhereTheSystemLooksForLibraries) {
  const QString bin = path(QStringLiteral("bin"));
  const QString system = path(QStringLiteral("system-lib"));
  ASSERT_TRUE(QDir().mkpath(bin));
  ASSERT_TRUE(QDir().mkpath(system));
  const QString program = QDir(bin).filePath(QStringLiteral("kesto-cli"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KESTO_CLI_PATH), program));
  const QString file = QStringLiteral("libzbbrix_station.so");
  const QString complete = QStringLiteral(KESTO_TESTLIB_PATH);
  const QString partial = QStringLiteral(KESTO_TESTLIB_PARTIAL_PATH);
  const struct {
    const char* name;
    QString beside;      // the stand-in beside the program (empty: none)
    QString onSystem;    // the one in the folder on the loader's path (empty: none)
    bool loaderPath;     // that folder is on LD_LIBRARY_PATH
    int status;
    QString said;        // in standard output or standard error
  } cases[] = {
      {"beside the program first", complete, partial, true, 0, QStringLiteral("Library version: 3.1.18 (0x00030118)")},
      {"on the loader's path", {}, complete, true, 0, QStringLiteral("Library version: 3.1.18 (0x00030118)")},
      {"on the loader's path, but unusable", {}, partial, true, 2, QStringLiteral("ERROR! Bridge library: missing symbols:")},
      {"in a folder the loader does not search", {}, complete, false, 2,
       QStringLiteral("ERROR! Bridge library: tried \"libzbbrix_station.so\" where the system looks for libraries: not found.")},
      {"nowhere", {}, {}, true, 2,
       QStringLiteral("ERROR! Install the maker's bridge library \"libzbbrix_station.so\" beside the program or where the "
                      "system looks for libraries, or try the simulated bench")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QString& folder : {bin, system}) QFile::remove(QDir(folder).filePath(file));
    if (!c.beside.isEmpty()) ASSERT_TRUE(QFile::copy(c.beside, QDir(bin).filePath(file)));
    if (!c.onSystem.isEmpty()) ASSERT_TRUE(QFile::copy(c.onSystem, QDir(system).filePath(file)));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (c.loaderPath)
      env.insert(QStringLiteral("LD_LIBRARY_PATH"), system);
    else
      env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_.path());
    p.start(program, {QStringLiteral("list"), QStringLiteral("--library"), QStringLiteral("zbbrix_station"),
                      QStringLiteral("--settings"), settingsPath()});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString both = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), c.status) << both.toStdString();
    EXPECT_TRUE(both.contains(c.said)) << both.toStdString();
  }
}
#endif

// A device's description and serial number, from a box or a bench file, may hold control
// characters: an ESC or a BEL, an OSC sequence that would set the terminal's title. They are
// shown escaped, as the run's output shows them.
TEST_F(CliList, ControlCharactersOfDescriptionsAndSerialNumbersAreShownEscaped) {
  // The first device is foreign, the second keeps the default type, so one programmer box remains
  // and the status stays 0. Between them they put control characters in both a description and a
  // serial number.
  const QString bench = write(QStringLiteral("bench.ini"),
                              InstantBench({QStringLiteral("Type=6\nDescription=Red\x1b[31m\x07"),
                                            QStringLiteral("SerialNumber=\x1b]0;pwned\x07")}));
  const Result r = run({QStringLiteral("list"), QStringLiteral("--bench"), bench, QStringLiteral("--settings"),
                        settingsPath()});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_FALSE(r.out.contains(QChar(0x1b))) << r.out.toStdString();
  EXPECT_FALSE(r.out.contains(QChar(0x07))) << r.out.toStdString();
  // An escaped character is a backslash, x and two upper-case hex digits: ESC, 0x1b, is shown as
  // \x1B. The printable rest, such as [31m, stays as it is.
  EXPECT_TRUE(r.out.contains(QLatin1String("description \"Red\\x1B[31m\\x07\""))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QLatin1String("serial \"\\x1B]0;pwned\\x07\""))) << r.out.toStdString();
}

TEST_F(CliList, CommandLinesThatMixTheCommandsAreRefused) {
  const struct {
    QStringList args;
    const char* error;
  } cases[] = {
      {{QStringLiteral("list"), QStringLiteral("image.rom")}, "\"list\" takes no image"},
      {{QStringLiteral("list"), QStringLiteral("--watch")}, "Option --watch belongs to \"run\""},
      {{QStringLiteral("run"), QStringLiteral("image.rom"), QStringLiteral("--identify")},
       "Option --identify belongs to \"list\""},
  };
  for (const auto& c : cases) {
    // No bench, settings or existing image is given: the refusal must come from the words of the
    // command line alone.
    const Result r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.error;
    EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.error))) << r.err.toStdString();
  }
}

}  // namespace
}  // namespace kesto
