// The installable product: manual pages that say what --help says, the versions, and an
// installed tree (cmake --install) whose desktop entry, icons, pages, benches and images are
// where they are looked for, with kesto-cli running from it for a user whose settings and
// logs land in the user's own folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <ostream>

// Readable failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << "{ ";
  for (const QString& s : l) *os << '"' << s.toStdString() << "\" ";
  *os << "}";
}
QT_END_NAMESPACE

namespace {

struct Ran {
  bool finished = false;
  int exitCode = -1;
  QString out;
  QString err;
};

Ran RunProgram(const QString& program, const QStringList& arguments, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
        const QString& folder = QString()) {
  QProcess p;
  QProcessEnvironment e = env;
  e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(e);
  if (!folder.isEmpty()) p.setWorkingDirectory(folder);
  p.start(program, arguments);
  Ran r;
  r.finished = p.waitForFinished(120000);
  if (!r.finished) p.kill();
  r.exitCode = p.exitCode();
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Manual page source as a reader sees the names: "\-\-log\-dir" and "\fB...\fR" are plain.
QString PlainRoff(QString page) {
  page.replace(QStringLiteral("\\-"), QStringLiteral("-"));
  page.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
  return page;
}

// Every option name in a text: "-h", "--log-dir", but not the "-1" of "KESTO-1" nor the
// "-C" of "Ctrl-C".
QSet<QString> OptionNames(const QString& text) {
  static const QRegularExpression option(QStringLiteral("(?<![\\w-])(--?[A-Za-z][A-Za-z-]*)"));
  QSet<QString> names;
  for (const QRegularExpressionMatch& m : option.globalMatch(text)) names.insert(m.captured(1));
  return names;
}

// The options the page's OPTIONS section has an entry for: the label line after each ".TP".
QSet<QString> OptionEntries(const QString& plainPage) {
  QSet<QString> names;
  bool inOptions = false;
  bool label = false;
  for (const QString& line : plainPage.split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1String(".SH"))) {
      inOptions = line == QLatin1String(".SH OPTIONS");
      continue;
    }
    if (inOptions && label) names.unite(OptionNames(line));
    label = line.startsWith(QLatin1String(".TP"));
  }
  return names;
}

QStringList Sorted(const QSet<QString>& set) {
  QStringList l(set.begin(), set.end());
  l.sort();
  return l;
}

struct ProgramCase {
  const char* name;
  const char* path;
  const char* page;
};

const ProgramCase kPrograms[] = {
    {"kesto_cli", KESTO_CLI_PATH, "kesto-cli.1"},
    {"kesto_prog", KESTO_PROG_PATH, "kesto-prog.1"},
};

class ProgramDocsTest : public ::testing::TestWithParam<ProgramCase> {};

// The page documents exactly the options --help lists: an option added to one and not to
// the other fails here.
TEST_P(ProgramDocsTest, ManualPageAndHelpNameTheSameOptions) {
  const ProgramCase& c = GetParam();
  const Ran help = RunProgram(QString::fromUtf8(c.path), {QStringLiteral("--help")});
  ASSERT_TRUE(help.finished);
  ASSERT_EQ(help.exitCode, 0) << help.err.toStdString();
  const QSet<QString> inHelp = OptionNames(help.out);
  ASSERT_TRUE(inHelp.contains(QStringLiteral("--help")));

  const QString pagePath = QDir(QStringLiteral(KESTO_SOURCE_DIR)).filePath(QStringLiteral("packaging/man/") + c.page);
  const QString page = PlainRoff(QString::fromUtf8(FileBytes(pagePath)));
  ASSERT_FALSE(page.isEmpty()) << pagePath.toStdString();
  const QSet<QString> inPage = OptionNames(page);
  const QSet<QString> entries = OptionEntries(page);

  EXPECT_EQ(Sorted(inHelp - entries), QStringList()) << "listed by --help, no entry in the OPTIONS of " << c.page;
  EXPECT_EQ(Sorted(inPage - inHelp), QStringList()) << "in " << c.page << ", unknown to --help";
}

TEST_P(ProgramDocsTest, ShortAndLongVersionOptionsPrintTheVersion) {
  const ProgramCase& c = GetParam();
  const QString program = QString::fromUtf8(c.path);
  const QString expected = QFileInfo(program).completeBaseName() + QStringLiteral(" " KESTO_PROJECT_VERSION);
  for (const QString& option : {QStringLiteral("-v"), QStringLiteral("--version")}) {
    const Ran r = RunProgram(program, {option});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << option.toStdString();
    EXPECT_EQ(r.out.trimmed(), expected) << option.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramDocsTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

// A field of the Debian package as this build's CPack configuration gives it to cpack, split
// into its package names ("a (>= 1), b" gives a and b).
QStringList PackageField(const char* variable) {
  const QString config = QString::fromUtf8(FileBytes(QStringLiteral(KESTO_BINARY_DIR "/CPackConfig.cmake")));
  const QRegularExpression line(QStringLiteral("^set\\(%1 \"([^\"]*)\"\\)$").arg(QLatin1String(variable)),
                                QRegularExpression::MultilineOption);
  QStringList names;
  for (const QString& part : line.match(config).captured(1).split(QLatin1Char(','), Qt::SkipEmptyParts))
    names << part.trimmed().section(QLatin1Char(' '), 0, 0);
  return names;
}

// Qt's database drivers are plug-ins that no binary of the package names, so dpkg-shlibdeps
// cannot find them: the SQLite driver (the station database) is a dependency, the PostgreSQL
// driver (the line database, which a station alone does without) is recommended. Where dpkg
// knows the driver's file, the named package is the one that holds it.
TEST(PackageFieldsTest, TheDatabaseDriversAreADependencyAndARecommendation) {
  struct Case {
    const char* variable;
    const char* package;
    const char* plugin;
  };
  const Case cases[] = {
      {"CPACK_DEBIAN_PACKAGE_DEPENDS", "libqt6sql6-sqlite", "libqsqlite.so"},
      {"CPACK_DEBIAN_PACKAGE_RECOMMENDS", "libqt6sql6-psql", "libqsqlpsql.so"},
  };
  ASSERT_TRUE(QFile::exists(QStringLiteral(KESTO_BINARY_DIR "/CPackConfig.cmake")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_TRUE(PackageField(c.variable).contains(QLatin1String(c.package))) << PackageField(c.variable).join(QLatin1Char(',')).toStdString();
    const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/sqldrivers/") + QLatin1String(c.plugin);
    if (!QFile::exists(plugin)) continue;
    QProcess dpkg;
    dpkg.start(QStringLiteral("dpkg"), {QStringLiteral("-S"), plugin});
    if (!dpkg.waitForStarted() || !dpkg.waitForFinished(60000) || dpkg.exitCode() != 0) continue;  // not a dpkg system
    const QString owner = QString::fromUtf8(dpkg.readAllStandardOutput()).section(QLatin1Char(':'), 0, 0).trimmed();
    EXPECT_EQ(owner, QLatin1String(c.package)) << plugin.toStdString();
  }
}

// The content of a gzip file (gzip is there wherever the pages were compressed).
QByteArray Gunzip(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), path});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return QByteArray();
  return p.readAllStandardOutput();
}

// One installed tree for the tests below, as cmake --install makes it.
class InstalledTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new QTemporaryDir;
    ASSERT_TRUE(tree_->isValid());
    const Ran r = RunProgram(QStringLiteral(KESTO_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(KESTO_BINARY_DIR), QStringLiteral("--prefix"),
                       prefix()});
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static QString prefix() { return tree_->filePath(QStringLiteral("usr")); }
  static QString installed(const QString& relative) { return QDir(prefix()).filePath(relative); }

  static QTemporaryDir* tree_;
};
QTemporaryDir* InstalledTreeTest::tree_ = nullptr;

TEST_F(InstalledTreeTest, DesktopEntryFindsItsProgramAndIconsOfEverySize) {
  QSettings entry(installed(QStringLiteral("share/applications/kesto-prog.desktop")), QSettings::IniFormat);
  entry.beginGroup(QStringLiteral("Desktop Entry"));
  const QString exec = entry.value(QStringLiteral("Exec")).toString();
  const QString icon = entry.value(QStringLiteral("Icon")).toString();
  ASSERT_FALSE(exec.isEmpty());
  EXPECT_TRUE(QFileInfo(installed(QStringLiteral("bin/") + exec.section(QLatin1Char(' '), 0, 0))).isExecutable())
      << exec.toStdString();

  // Every PNG has the size its folder names and shows the drawing (not an empty square).
  int sizes = 0;
  QDirIterator it(installed(QStringLiteral("share/icons/hicolor")), {icon + QStringLiteral(".png")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString file = it.next();
    const QString folder = QFileInfo(file).dir().dirName() == QLatin1String("apps")
                               ? QFileInfo(QFileInfo(file).absolutePath()).dir().dirName()
                               : QString();
    const QImage image(file);
    ASSERT_FALSE(image.isNull()) << file.toStdString();
    EXPECT_EQ(folder, QStringLiteral("%1x%2").arg(image.width()).arg(image.height())) << file.toStdString();
    const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
    EXPECT_EQ(middle.alpha(), 255) << file.toStdString();
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << file.toStdString();
    ++sizes;
  }
  EXPECT_GE(sizes, 4);
  EXPECT_TRUE(QFile::exists(installed(QStringLiteral("share/icons/hicolor/scalable/apps/") + icon + QStringLiteral(".svg"))));
}

// A second menu entry starts the window on the installed four-box bench: a station whose
// boxes or bridge library are not there yet can be tried at once.
TEST_F(InstalledTreeTest, ASecondDesktopEntryStartsTheWindowOnTheInstalledBench) {
  const QString file = installed(QStringLiteral("share/applications/kesto-prog-bench.desktop"));
  ASSERT_TRUE(QFile::exists(file));
  const QString text = QString::fromUtf8(FileBytes(file));
  EXPECT_FALSE(text.contains(QLatin1Char('@'))) << "a value left unfilled";
  QSettings entry(file, QSettings::IniFormat);
  entry.beginGroup(QStringLiteral("Desktop Entry"));
  EXPECT_EQ(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("KESTO-1 Flash Programmer (simulated bench)"));
  EXPECT_EQ(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("kesto-prog"));
  const QStringList exec = entry.value(QStringLiteral("Exec")).toString().split(QLatin1Char(' '));
  ASSERT_EQ(exec.size(), 3) << exec.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(QFileInfo(installed(QStringLiteral("bin/") + exec[0])).isExecutable());
  EXPECT_EQ(exec[1], QStringLiteral("--bench"));
  // The bench named where this installation's prefix puts it (the tree here is the same
  // installation under another root).
  EXPECT_TRUE(exec[2].endsWith(QLatin1String("/share/kesto/benches/four-snx2.ini"))) << exec[2].toStdString();
  EXPECT_TRUE(QFile::exists(installed(QStringLiteral("share/kesto/") + exec[2].section(QStringLiteral("/share/kesto/"), 1))));
}

TEST_F(InstalledTreeTest, ManualPagesDocumentsAndTheFilesTheyNameAreInstalled) {
  for (const char* page : {"kesto-cli.1", "kesto-prog.1"}) {
    const QString text = QString::fromUtf8(Gunzip(installed(QStringLiteral("share/man/man1/%1.gz").arg(QLatin1String(page)))));
    ASSERT_FALSE(text.isEmpty()) << page;
    EXPECT_FALSE(text.contains(QLatin1Char('@'))) << page << ": a value left unfilled";
    EXPECT_TRUE(text.contains(QStringLiteral(KESTO_PROJECT_VERSION))) << page;
    // The benches and images the examples name are there.
    static const QRegularExpression shipped(QStringLiteral("(/[^\\s]*/share/kesto/[^\\s]+\\.(?:ini|rom))"));
    int named = 0;
    for (const QRegularExpressionMatch& m : shipped.globalMatch(PlainRoff(text))) {
      const QString relative = m.captured(1).section(QStringLiteral("/share/kesto/"), 1);
      EXPECT_TRUE(QFile::exists(installed(QStringLiteral("share/kesto/") + relative))) << m.captured(1).toStdString();
      ++named;
    }
    EXPECT_GE(named, 1) << page;
  }
  for (const char* doc : {"README.md", "copyright", "changelog.gz"})
    EXPECT_TRUE(QFile::exists(installed(QStringLiteral("share/doc/kesto/%1").arg(QLatin1String(doc))))) << doc;
  EXPECT_TRUE(Gunzip(installed(QStringLiteral("share/doc/kesto/changelog.gz"))).startsWith("kesto (" KESTO_PROJECT_VERSION ")"));
}

#if defined(Q_OS_LINUX)
// The udev rule that gives the boxes' bridges to the group plugdev is installed where udev
// reads the package's rules, and every line of it is a rule udev takes: known keys, match
// and assignment operators in their places, quoted values ("udevadm verify" where this
// udev has it). It matches the boxes' USB description and names the group the README names.
TEST_F(InstalledTreeTest, TheUdevRuleGivesTheBoxesToPlugdev) {
  const QString path = installed(QStringLiteral("lib/udev/rules.d/60-kesto.rules"));
  const QString text = QString::fromUtf8(FileBytes(path));
  ASSERT_FALSE(text.isEmpty()) << path.toStdString();

  static const QRegularExpression pair(QStringLiteral(
      "^\\s*(SUBSYSTEMS?|KERNELS?|DRIVERS?|ATTRS?|ENV|TAG|MODE|GROUP|OWNER|ACTION|SYMLINK)(\\{[A-Za-z_]+\\})?"
      "\\s*(==|!=|\\+=|:=|=)\\s*\"([^\"]*)\"\\s*$"));
  static const QSet<QString> assigned{QStringLiteral("TAG"), QStringLiteral("MODE"), QStringLiteral("GROUP"),
                                      QStringLiteral("OWNER"), QStringLiteral("SYMLINK")};
  int rules = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (line.trimmed().isEmpty() || line.trimmed().startsWith(QLatin1Char('#'))) continue;
    SCOPED_TRACE(line.toStdString());
    ++rules;
    QStringList keys;
    for (const QString& part : line.split(QLatin1Char(','))) {
      const QRegularExpressionMatch m = pair.match(part);
      ASSERT_TRUE(m.hasMatch()) << part.toStdString();
      const QString key = m.captured(1);
      const QString op = m.captured(3);
      const bool match = op == QLatin1String("==") || op == QLatin1String("!=");
      EXPECT_EQ(match, !assigned.contains(key)) << key.toStdString() << op.toStdString();
      keys << key + m.captured(2) + op + m.captured(4);
    }
    EXPECT_TRUE(keys.contains(QStringLiteral("ATTR{product}==KESTO-1A")) ||
                keys.contains(QStringLiteral("ATTRS{product}==KESTO-1A")));
    EXPECT_TRUE(keys.contains(QStringLiteral("GROUP=plugdev")));
    EXPECT_TRUE(keys.contains(QStringLiteral("MODE=0660")));
  }
  EXPECT_EQ(rules, 2);

  QProcess udevadm;
  udevadm.start(QStringLiteral("udevadm"), {QStringLiteral("verify"), path});
  if (udevadm.waitForStarted() && udevadm.waitForFinished(60000)) {
    const QString said = QString::fromUtf8(udevadm.readAllStandardError());
    if (!said.contains(QLatin1String("Unknown command")) && !said.contains(QLatin1String("unknown command"))) {
      EXPECT_EQ(udevadm.exitCode(), 0) << said.toStdString();
    }
  }
}
#endif

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
// The installed kesto-cli on the installed sample image and bench: the settings file and the
// daily log go to the user's folders (here XDG_CONFIG_HOME and XDG_DATA_HOME), nothing is
// left in the installed tree, and each run names its log file first.
TEST_F(InstalledTreeTest, InstalledCliKeepsSettingsAndLogsInTheUsersFolders) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  const QStringList before = QDir(installed(QStringLiteral("bin"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

  for (int run = 1; run <= 2; ++run) {
    const Ran r = RunProgram(installed(QStringLiteral("bin/kesto-cli")),
                      {QStringLiteral("run"), installed(QStringLiteral("share/kesto/roms/sample-snx2-small.rom")),
                       QStringLiteral("--bench"), installed(QStringLiteral("share/kesto/benches/four-snx2.ini"))},
                      env, home.path());
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    const QString logFolder = home.filePath(QStringLiteral("data/kesto/Log_Files"));
    const QStringList days = QDir(logFolder).entryList({QStringLiteral("*.log")}, QDir::Files);
    ASSERT_EQ(days.size(), 1);
    const QString announcement = QStringLiteral("Daily log file: ") + QDir(logFolder).filePath(days.first());
    EXPECT_TRUE(r.out.contains(announcement)) << r.out.toStdString();
    QSettings settings(home.filePath(QStringLiteral("config/kesto/kesto-prog.ini")), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("Settings/PassCount")).toInt(), 4 * run);
  }
  EXPECT_EQ(QDir(installed(QStringLiteral("bin"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
  EXPECT_FALSE(QFile::exists(installed(QStringLiteral("share/kesto/kesto-prog.ini"))));
}
#endif

}  // namespace
