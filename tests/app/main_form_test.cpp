// The main window, offscreen: title and library version check, hidden test mode, control
// sets, settings restored and written back, window position, "Reset", activation and
// "Open File".

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "base/app_settings.h"
#include "run/programming_run.h"
#include "base/event_wait.h"
#include "base/text.h"
#include "link/bridge.h"
#include "rom/rom_image.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace kesto {
namespace {

using test::PumpUntil;

// The product's version as the build defines it (CMakeLists.txt's project()).
const QString kBaseTitle = QStringLiteral("KESTO-1 - Sarnex Flash Programmer v." KESTO_VERSION_TEXT);

// The backend a test window gets.
struct BridgeSetup {
  // The default is the lowest version that raises no warning: 0x30117 is already too old. A test
  // that says nothing about versions therefore starts with no red line from the library check.
  std::optional<std::uint32_t> version = 0x30118;  // nullopt: the version call fails
  bool simulated = false;
  // Shown in red, in this order, at the first showing. When the version call fails as well, these
  // lines take the place of the general "could not be read" line.
  QStringList errors;  // OpenBridge's errors
  QString bench;

  // With v empty and no errors this stands for a library that is bound but mute; with v empty and
  // errors it stands for one that was never bound. The title is the same for both, the red lines
  // differ.
  static BridgeSetup Version(std::optional<std::uint32_t> v, QStringList errors = {}) {
    BridgeSetup b;
    b.version = v;
    b.errors = std::move(errors);
    return b;
  }
  // Leaves version at its default, so a simulated window still shows "3.1.18" in its title before
  // the bench suffix.
  static BridgeSetup Simulated(const QString& bench) {
    BridgeSetup b;
    b.simulated = true;
    b.bench = bench;
    return b;
  }
};

class MainFormTest : public test::FormTest {
 protected:
  // The settings are read while the window is built, so a test must call writeIni before this; a
  // later write would not reach the controls.
  std::unique_ptr<TMainForm> makeForm(const BridgeSetup& b = BridgeSetup()) { return makeFormAt(iniPath(), b); }

  // The bridge is filled in before it is moved, because the window owns it from then on and the
  // test keeps no pointer to it. The path is a parameter so that a test can name a place where
  // saving fails.
  std::unique_ptr<TMainForm> makeFormAt(const QString& settingsPath, const BridgeSetup& b = BridgeSetup()) {
    auto bridge = std::make_unique<test::VersionBridge>();
    bridge->version = b.version;
    bridge->simulated = b.simulated;
    return makeFormWith(std::move(bridge), settingsPath, b.errors, b.bench);
  }
};

// ---------------------------------------------------------------------------------------

TEST_F(MainFormTest, TitleShowsLibraryVersionAndWarnsBelowMinimum) {
  // The whole block, separators included, is compared as one list, so a missing line, an extra one
  // or a changed order fails the test.
  const QStringList warning = {Separator(), QStringLiteral("ERROR! ZBBRIX.dll library too old."),
                               QStringLiteral("Please install new drivers from QARO web site."), Separator()};
  struct Case {
    std::uint32_t version;
    const char* shown;
    bool warned;
  };
  // The low three bytes are shown in hexadecimal without leading zeros, and the top byte is left
  // out: 0x0A0B0C0D becomes "B.C.D". The check compares the whole number with 0x30118, so 0x2FFFF
  // is too old although its two lower bytes are the largest possible. Read as signed, 0xFF000000
  // would be negative and wrongly warned about.
  const Case cases[] = {
      {0x30117, "3.1.17", true},
      {0x30118, "3.1.18", false},
      {0x2FFFF, "2.FF.FF", true},
      {0x0A0B0C0D, "B.C.D", false},  // top byte set: always passes
      {0xFF000000, "0.0.0", false},  // taken as unsigned
      {0x40000, "4.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto form = makeForm(BridgeSetup::Version(c.version));
    EXPECT_EQ(form->windowTitle(), kBaseTitle);  // the library is asked at the first showing
    form->show();
    EXPECT_EQ(form->windowTitle(), kBaseTitle + QStringLiteral(" - ZBBRIX.dll v. ") + QLatin1String(c.shown));
    EXPECT_EQ(lines(*form, LineColour::Red), c.warned ? warning : QStringList());
    // The warning holds back "Open File" only until the window becomes active. Showing and
    // activation are separate steps, and this line looks at the state between them.
    EXPECT_EQ(control<QToolButton>(*form, "TBFileOpen")->isEnabled(), !c.warned);
    EXPECT_FALSE(form->startEnabled());
    // The activation that follows puts the controls into the idle set in every case.
    ASSERT_TRUE(PumpUntil([&] { return form->formActivated(); }));
    // An old library is a warning and not a lock: after activation the operator can start a run in
    // the warned cases too.
    EXPECT_TRUE(form->startEnabled());
    EXPECT_TRUE(control<QToolButton>(*form, "TBFileOpen")->isEnabled());
  }
}

TEST_F(MainFormTest, UnboundLibraryShowsWhyAndFakesNoVersion) {
  const QStringList errors = {QStringLiteral("ERROR! Bridge library \"zbbrix\" not loaded: libzbbrix.so: cannot open"),
                              QStringLiteral("ERROR! No box can be reached.")};
  auto form = makeForm(BridgeSetup::Version(std::nullopt, errors));
  showAndActivate(*form);
  EXPECT_EQ(form->windowTitle(), kBaseTitle);
  // Exact equality also shows that the general "version could not be read" line is not added on
  // top of errors that already explain the failure.
  EXPECT_EQ(lines(*form, LineColour::Red), errors);
  EXPECT_TRUE(form->startEnabled());  // the window stays usable

  // A bound library that cannot tell its version: said so, nothing made up.
  auto mute = makeForm(BridgeSetup::Version(std::nullopt));
  // Shown without waiting for activation, since the version is asked for, and its failure
  // reported, during the showing itself.
  mute->show();
  EXPECT_EQ(mute->windowTitle(), kBaseTitle);
  EXPECT_EQ(lines(*mute, LineColour::Red),
            QStringList{QStringLiteral("ERROR! ZBBRIX.dll library version could not be read.")});
}

TEST_F(MainFormTest, SimulatedBenchIsNamedInTitleAndFirstLine) {
  // The window gets the full path of the bench file, while the log line expected below carries the
  // file name alone.
  auto form = makeForm(BridgeSetup::Simulated(path(QStringLiteral("four-snx2.ini"))));
  showAndActivate(*form);
  EXPECT_EQ(test::TitleShown(*form), kBaseTitle + QStringLiteral(" - ZBBRIX.dll v. 3.1.18 - SIMULATED BENCH"));
  ASSERT_GE(form->logLineCount(), 1);
  // The bench line must come before everything else in the log. Activation adds its own lines
  // about the ROM file afterwards, so the test looks at index 0 and not at the last line.
  EXPECT_EQ(form->logLineText(0), QStringLiteral("SIMULATED BENCH: four-snx2.ini - no real box is used."));
  EXPECT_EQ(form->logLineColour(0), LineColour::Blue);
}

// [Settings] LatencyTimer reaches the run; a value that cannot be used is said once in red
// when the window first shows, and the default is used.
TEST_F(MainFormTest, LatencyTimerSettingReachesTheRunOrIsReportedOnce) {
  struct Case {
    const char* name;
    QByteArray line;
    int ms;
    QStringList red;
  };
  // The usable range is 1 to 255 ms. 300 is a number but above the range, "short" is no number;
  // both fall back to 4, the value used when the key is absent. The message repeats the text as it
  // stands in the file, so the user can find it there.
  const Case cases[] = {
      {"none", "", 4, {}},
      {"one", "LatencyTimer=1\r\n", 1, {}},
      {"too long", "LatencyTimer=300\r\n", 4,
       {QStringLiteral("ERROR! Settings: LatencyTimer=300 is not a number from 1 to 255 (ms); 4 ms is used.")}},
      {"not a number", "LatencyTimer=short\r\n", 4,
       {QStringLiteral("ERROR! Settings: LatencyTimer=short is not a number from 1 to 255 (ms); 4 ms is used.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni("[Settings]\r\n" + c.line);
    auto form = makeForm();
    showAndActivate(*form);
    // Read from the run object and not from the settings, which proves that the value was handed
    // on to the part that uses it.
    EXPECT_EQ(form->run().latencyTimer(), c.ms);
    EXPECT_EQ(lines(*form, LineColour::Red), c.red);
    form->hide();
    form->show();  // shown again: not said twice
    EXPECT_EQ(lines(*form, LineColour::Red), c.red);
  }
}

TEST_F(MainFormTest, TestModeOpensOnlyWhenTheCodeIsTypedFirst) {
  struct Case {
    const char* name;
    QByteArray settings;  // extra [Settings] lines
    std::function<void(QWidget*)> type;
    bool opens;
  };
  const auto typeCode = [](const char* code, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // The code pointer and the modifiers are captured by value, because the returned function is
    // stored in the table and called long after typeCode has returned. The pointer stays valid
    // since it refers to a string literal.
    return [=](QWidget* w) { QTest::keyClicks(w, QString::fromLatin1(code), mods); };
  };
  // The code counts only as the very first input: one letter, an arrow or Enter before it spoils
  // the attempt, even when the full code follows. Letter case is ignored, but a held Shift is not
  // accepted. A code from the settings replaces the default one and is not an addition to it, as
  // the last two rows show.
  const Case cases[] = {
      {"code", "", typeCode("KWZPLMOR"), true},
      {"code in lower case", "", typeCode("kwzplmor"), true},
      {"code typed twice", "", typeCode("KWZPLMORKWZPLMOR"), true},
      {"shift held", "", typeCode("KWZPLMOR", Qt::ShiftModifier), false},
      {"other key first", "", typeCode("XKWZPLMOR"), false},
      {"arrow first",
       "",
       [](QWidget* w) {
         QTest::keyClick(w, Qt::Key_Left);
         QTest::keyClicks(w, QStringLiteral("KWZPLMOR"));
       },
       false},
      {"enter first",
       "",
       [](QWidget* w) {
         QTest::keyClick(w, Qt::Key_Return);
         QTest::keyClicks(w, QStringLiteral("KWZPLMOR"));
       },
       false},
      {"code cut short", "", typeCode("KWZPLMO"), false},
      {"code from the settings", "TestCode=ABC7\r\n", typeCode("ABC7"), true},
      {"default code when another is set", "TestCode=ABC7\r\n", typeCode("KWZPLMOR"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni("[Settings]\r\n" + c.settings);
    auto form = makeForm();
    showAndActivate(*form);
    auto* log = control<QTextEdit>(*form, "RichEdit1");
    // Counted after activation, so that the lines about the ROM file are not mistaken for a
    // reaction to the keys.
    const int before = form->logLineCount();
    c.type(log);

    EXPECT_EQ(form->testModeOpen(), c.opens);
    auto* tbTest = control<QToolButton>(*form, "TBTest");
    // Both conditions are needed. After activation the button is enabled even with the test mode
    // closed, so being hidden is what keeps it out of reach then.
    EXPECT_EQ(!tbTest->isHidden() && tbTest->isEnabled(), c.opens);
    for (const char* name : {"CheckBox3", "CheckBox4", "CheckBox5"}) {
      auto* box = control<QCheckBox>(*form, name);
      EXPECT_EQ(!box->isHidden() && box->isEnabled(), c.opens) << name;
      // Opening the mode only reveals the boxes; it must not tick any of them.
      EXPECT_FALSE(box->isChecked()) << name;
    }
    const QStringList opened = {QStringLiteral("*** TEST MODE ACTIVATED ***"),
                                QStringLiteral("Please click \"Start Test\" button to begin the test.")};
    EXPECT_EQ(lines(*form, LineColour::Blue), c.opens ? opened : QStringList());
    // Exactly two lines are added on opening. In the "typed twice" row the second code adds no
    // further pair, and in the failing rows the typed characters do not end up in the log.
    EXPECT_EQ(form->logLineCount(), before + (c.opens ? 2 : 0));
    EXPECT_TRUE(form->startEnabled());  // no key typed into the log starts anything
  }
}

TEST_F(MainFormTest, ControlSets) {
  auto form = makeForm();
  showAndActivate(*form);
  QTest::keyClicks(control<QTextEdit>(*form, "RichEdit1"), QStringLiteral("KWZPLMOR"));
  ASSERT_TRUE(form->testModeOpen());
  // Ticked before the controls are disabled, because a ticked test box is treated differently: it
  // stays enabled so that it can be unticked again. CheckBox3 and CheckBox5 are left unticked and
  // are disabled with the rest.
  control<QCheckBox>(*form, "CheckBox4")->setChecked(true);
  // Made visible first, so that the two sets can be told apart: disableControls leaves the gauge
  // as it is, enableControls hides it.
  form->setGaugeVisible(true);

  const char* const followers[] = {"BitBtnStart", "TBFileOpen", "TBExit", "TBTest", "CheckBox1",
                                   "CheckBox2",   "CheckBox7",  "Button1", "CheckBox3", "CheckBox5"};
  form->disableControls();
  for (const char* name : followers) EXPECT_FALSE(control<QWidget>(*form, name)->isEnabled()) << name;
  EXPECT_TRUE(control<QCheckBox>(*form, "CheckBox4")->isEnabled());  // ticked: stays enabled
  EXPECT_FALSE(form->startEnabled());
  // isVisibleTo asks whether the gauge would show whenever the form does, so the answer depends on
  // the gauge's own flag and not on the state of the window on screen.
  EXPECT_TRUE(control<QProgressBar>(*form, "Gauge1")->isVisibleTo(form.get()));  // unchanged

  form->enableControls();
  for (const char* name : followers) EXPECT_TRUE(control<QWidget>(*form, name)->isEnabled()) << name;
  EXPECT_TRUE(form->startEnabled());
  EXPECT_FALSE(control<QProgressBar>(*form, "Gauge1")->isVisibleTo(form.get()));
  // The idle set also moves the keyboard focus to START. Qt reports a focus widget only for an
  // active window, which is one reason why the form was activated at the top.
  EXPECT_EQ(QApplication::focusWidget(), control<QWidget>(*form, "BitBtnStart"));

  // Without the test mode, the idle set enables the hidden test controls but does not show them.
  auto plain = makeForm();
  showAndActivate(*plain);
  // Activation has already enabled everything, so the controls are disabled first; otherwise the
  // enabled state below would prove nothing about enableControls.
  plain->disableControls();
  plain->enableControls();
  for (const char* name : {"TBTest", "CheckBox3", "CheckBox4", "CheckBox5"}) {
    EXPECT_TRUE(control<QWidget>(*plain, name)->isHidden()) << name;
    EXPECT_TRUE(control<QWidget>(*plain, name)->isEnabled()) << name;
  }
}

TEST_F(MainFormTest, SettingsRestoredIntoControlsAndWrittenBackOnClose) {
  // The space, the comma and the backslash are deliberate. An INI reader such as QSettings would
  // split the value at the comma and treat the backslash as an escape; here the name has to come
  // back character for character.
  const QString rom = path(QStringLiteral("gone, old\\image.rom"));
  // Section and key names are matched in any letter case, and numbers may be decimal or
  // hexadecimal in two spellings: "$78" is 120 and "0x1" is 1, which ticks the box.
  writeIni("[window]\r\ntop=$78\r\nLEFT=300\r\n"
           "[SETTINGS]\r\nProg=0\r\nVeri=1\r\nAuto=0x1\r\nPassCount=5\r\nFailCount=2\r\nFIle=" +
           rom.toUtf8() + "\r\nTestCode=QQ\r\n[Bridge]\r\nLibrary=/opt/zb/libzbbrix.so\r\nBench=b.ini\r\n");
  auto form = makeForm();
  EXPECT_FALSE(control<QCheckBox>(*form, "CheckBox1")->isChecked());
  EXPECT_TRUE(control<QCheckBox>(*form, "CheckBox2")->isChecked());
  EXPECT_TRUE(control<QCheckBox>(*form, "CheckBox7")->isChecked());
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("5"));
  EXPECT_EQ(control<QLabel>(*form, "Label6")->text(), QStringLiteral("2"));
  // The total is not stored but added up from the two counters: 5 + 2 = 7.
  EXPECT_EQ(control<QLabel>(*form, "Label7")->text(), QStringLiteral("7"));
  EXPECT_EQ(form->statusPanel(0), QStringLiteral("Devices: 0"));
  EXPECT_EQ(form->statusPanel(1), QStringLiteral("Pass: 5"));
  EXPECT_EQ(form->statusPanel(2), QStringLiteral("Fail: 2"));
  EXPECT_EQ(form->statusPanel(3), QStringLiteral("Status: OK!"));
  EXPECT_EQ(form->romFileName(), rom);
  EXPECT_EQ(form->pos(), QPoint(300, 0x78));
  EXPECT_EQ(test::TitleShown(*form), kBaseTitle);  // exactly, with nothing added by the window system
  // Created, not yet active: the test controls hidden and disabled, START disabled.
  EXPECT_TRUE(control<QToolButton>(*form, "TBTest")->isHidden());
  EXPECT_FALSE(control<QToolButton>(*form, "TBTest")->isEnabled());
  EXPECT_FALSE(form->startEnabled());

  showAndActivate(*form);  // the remembered file is missing: no button watch starts
  control<QCheckBox>(*form, "CheckBox1")->setChecked(true);
  control<QCheckBox>(*form, "CheckBox2")->setChecked(false);
  form->move(40, 60);
  // The position is read back and not assumed to be (40, 60), since a window system may place the
  // window elsewhere. What counts is that the saved numbers match where the window really was.
  const QPoint moved = form->pos();
  // Closing is what writes the settings, so the file may be loaded again only after the close has
  // finished.
  closeAndWait(*form);

  const AppSettings saved = AppSettings::Load(iniPath());
  EXPECT_TRUE(saved.Prog);
  EXPECT_FALSE(saved.Veri);
  EXPECT_TRUE(saved.Auto);
  EXPECT_EQ(saved.PassCount, 5);
  EXPECT_EQ(saved.FailCount, 2);
  EXPECT_EQ(saved.File, rom);
  EXPECT_EQ(saved.Left, moved.x());
  EXPECT_EQ(saved.Top, moved.y());
  // This value and the two bridge entries below are not touched by anything done in the test. They
  // must survive the write, so saving may not drop entries that the user did not change in the
  // window.
  EXPECT_EQ(saved.TestCode, QStringLiteral("QQ"));
  EXPECT_EQ(saved.BridgeLibrary, QStringLiteral("/opt/zb/libzbbrix.so"));
  EXPECT_EQ(saved.BridgeBench, QStringLiteral("b.ini"));
  // A failed save would leave a message here, so the empty list shows that the write went through.
  EXPECT_TRUE(notified.isEmpty());
}

TEST_F(MainFormTest, NoSettingsFileGivesDefaults) {
  auto form = makeForm();
  EXPECT_TRUE(control<QCheckBox>(*form, "CheckBox1")->isChecked());
  EXPECT_TRUE(control<QCheckBox>(*form, "CheckBox2")->isChecked());
  EXPECT_FALSE(control<QCheckBox>(*form, "CheckBox7")->isChecked());
  EXPECT_EQ(control<QLabel>(*form, "Label7")->text(), QStringLiteral("0"));
  EXPECT_TRUE(form->romFileName().isEmpty());
}

// A file in the settings file's place that is not a settings file (a NUL byte in it, a
// UTF-16 text): the window still opens, with the defaults and a red line that names the
// file, and the close leaves the file as it was, with no box to answer.
TEST_F(MainFormTest, AFileThatIsNoSettingsFileGivesTheDefaultsAndIsLeftAsItWas) {
  const QByteArray text = "[Settings]\r\nProg=0\r\nAuto=1\r\nPassCount=5\r\nFile=" + path(QStringLiteral("x.rom")).toUtf8() +
                          "\r\n";
  QByteArray utf16 = "\xFF\xFE";
  for (const char c : text) utf16 += QByteArray(1, c) + QByteArray(1, '\0');
  const struct {
    const char* what;
    QByteArray bytes;
  } cases[] = {{"a NUL byte", text + QByteArray(1, '\0')}, {"UTF-16", utf16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeIni(c.bytes);
    notified.clear();
    auto form = makeForm();
    showAndActivate(*form);
    EXPECT_TRUE(control<QCheckBox>(*form, "CheckBox1")->isChecked());
    EXPECT_FALSE(control<QCheckBox>(*form, "CheckBox7")->isChecked());
    EXPECT_EQ(form->passCount(), 0);
    EXPECT_TRUE(form->romFileName().isEmpty());
    EXPECT_EQ(lines(*form, LineColour::Red),
              (QStringList{QStringLiteral("ERROR! Settings file \"%1\" is not a settings file (it holds bytes that are not "
                                          "text, or no \"[Section]\" or \"Key=Value\" line); it is left as it is.")
                               .arg(QDir::toNativeSeparators(iniPath())),
                           QStringLiteral("ERROR! The window uses the default settings; options, counters and the ROM "
                                          "file are not saved into it.")}));
    EXPECT_TRUE(form->startEnabled());
    control<QCheckBox>(*form, "CheckBox2")->setChecked(false);
    closeAndWait(*form);
    EXPECT_EQ(notified, QStringList());
    QFile f(iniPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), c.bytes);
    EXPECT_FALSE(QFileInfo::exists(iniPath() + QStringLiteral(".lock")));
  }
}

TEST_F(MainFormTest, CentredUnlessAPositionIsStored) {
  struct Case {
    QByteArray window;
    std::optional<QPoint> stored;  // nullopt: centred
  };
  // Zero in both coordinates means "no position stored", so a window left exactly at the top left
  // corner comes back centred. One coordinate other than zero is enough for the pair to be used as
  // it is, including its zero.
  const Case cases[] = {
      {"", std::nullopt},
      {"Top=0\r\nLeft=0\r\n", std::nullopt},
      {"Top=0\r\nLeft=300\r\n", QPoint(300, 0)},
      {"Top=50\r\nLeft=0\r\n", QPoint(0, 50)},
      {"Top=x\r\nLeft=\r\n", std::nullopt},  // unreadable: the defaults
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window.toStdString());
    writeIni("[Window]\r\n" + c.window);
    auto form = makeForm();
    const QRect area = form->screen()->availableGeometry();
    // Whole-number arithmetic that the window must match to the pixel. For a free area of 800 x
    // 600 at the origin, QRect gives the centre (399, 299), so the 694 x 568 window goes to (399 -
    // 347, 299 - 284) = (52, 15).
    const QPoint centred(area.center().x() - form->width() / 2, area.center().y() - form->height() / 2);
    EXPECT_EQ(form->pos(), c.stored.value_or(centred));
    EXPECT_EQ(form->size(), QSize(694, 568));
  }
}

// The counters are shared with other programs and saved as this program's change: a Reset
// is written at once, as zero.
TEST_F(MainFormTest, ResetClearsYieldInTheWindowAndTheFile) {
  writeIni("[Settings]\r\nPassCount=5\r\nFailCount=2\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  // Both panels are given values that differ from the cleared ones, so that the checks after the
  // click show that Reset sets all four panels and not just the counters.
  form->setStatusPanel(0, QStringLiteral("Devices: 4"));
  form->setStatusPanel(3, QStringLiteral("Status: ERROR!"));

  QTest::mouseClick(control<QPushButton>(*form, "Button1"), Qt::LeftButton);
  for (const char* name : {"Label5", "Label6", "Label7"})
    EXPECT_EQ(control<QLabel>(*form, name)->text(), QStringLiteral("0")) << name;
  EXPECT_EQ(form->statusPanel(0), QStringLiteral("Devices: 0"));
  EXPECT_EQ(form->statusPanel(1), QStringLiteral("Pass: 0"));
  EXPECT_EQ(form->statusPanel(2), QStringLiteral("Fail: 0"));
  EXPECT_EQ(form->statusPanel(3), QStringLiteral("Status: OK!"));
  // Loaded while the window is still open, which shows that Reset does not wait for the close to
  // write its zeros.
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 0);
  EXPECT_EQ(AppSettings::Load(iniPath()).FailCount, 0);

  // Saving once more on close must not bring back the 5 and the 2 that were read at the start;
  // nothing was counted since the Reset, so the zeros stay.
  closeAndWait(*form);
  const AppSettings saved = AppSettings::Load(iniPath());
  EXPECT_EQ(saved.PassCount, 0);
  EXPECT_EQ(saved.FailCount, 0);
}

TEST_F(MainFormTest, ActivationLoadsTheRememberedImageOnce) {
  struct Case {
    const char* name;
    QString file;  // empty: none remembered
    QStringList expected;  // every line after the first showing, with colours in `red`
    QStringList red;
  };
  writeFile(QStringLiteral("small.rom"), QByteArray(1000, '\x11'));
  writeFile(QStringLiteral("big.rom"), QByteArray(1002, '\x22'));
  // Sizes change unit just above 1000, and the unit is 1000 bytes, not 1024: 1000 is still given
  // in Bytes, 1002 as 1002 / 1000 = "1.002 kBytes". A missing file is reported in red, while
  // having no file at all is a normal state with no red line.
  const Case cases[] = {
      {"none", QString(),
       {QStringLiteral("ROM File not loaded."), QStringLiteral("Please use 'Open File' button to load the ROM File.")},
       {}},
      {"missing", path(QStringLiteral("gone.rom")),
       {QStringLiteral("Loading file \"gone.rom\"..."), QStringLiteral("ERROR! File: \"gone.rom\" - not found."),
        QStringLiteral("Please use 'Open File' button to load new ROM File.")},
       {QStringLiteral("ERROR! File: \"gone.rom\" - not found.")}},
      {"1000 bytes", path(QStringLiteral("small.rom")),
       {QStringLiteral("Loading file \"small.rom\"..."), QStringLiteral("1000 Bytes loaded.")},
       {}},
      {"1002 bytes", path(QStringLiteral("big.rom")),
       {QStringLiteral("Loading file \"big.rom\"..."), QStringLiteral("1.002 kBytes loaded.")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni("[Settings]\r\nFile=" + c.file.toUtf8() + "\r\n");
    auto form = makeForm();
    form->show();
    EXPECT_EQ(control<QLabel>(*form, "Label1")->text(), QStringLiteral("ROM file NOT selected!"));
    // Nothing is loaded by showing the window; the load waits for the activation. That is why the
    // caption still says that no file is selected here.
    EXPECT_EQ(form->logLineCount(), 0);
    ASSERT_TRUE(PumpUntil([&] { return form->formActivated(); }));
    EXPECT_EQ(lines(*form), c.expected);
    EXPECT_EQ(lines(*form, LineColour::Red), c.red);
    EXPECT_TRUE(form->startEnabled());
    EXPECT_TRUE(control<QToolButton>(*form, "TBFileOpen")->isEnabled());

    // Later activations load nothing.
    QWidget other;
    other.show();
    other.activateWindow();
    PumpUntil([&] { return other.isActiveWindow(); });
    form->activateWindow();
    PumpUntil([&] { return form->isActiveWindow(); });
    // Gives work queued by the renewed activation the chance to run, so that a second load would
    // show up in the comparison below.
    ProcessEventsUpTo(0);
    EXPECT_EQ(lines(*form), c.expected);
  }
}

TEST_F(MainFormTest, OpenFileKeepsTheChosenNameAndEndsWithASeparator) {
  writeFile(QStringLiteral("good.rom"), QByteArray(130, '\x5A'));
  const QString good = path(QStringLiteral("good.rom"));
  const QString missing = path(QStringLiteral("none.rom"));
  struct Case {
    const char* name;
    std::optional<QString> chosen;
    QString fileAfter;
    QStringList expected;
  };
  const Case cases[] = {
      {"cancelled", std::nullopt, good, {Separator()}},
      {"good file", good, good,
       {QStringLiteral("Loading file \"good.rom\"..."), QStringLiteral("130 Bytes loaded."), Separator()}},
      {"missing file", missing, missing,
       {QStringLiteral("Loading file \"none.rom\"..."), QStringLiteral("ERROR! File: \"none.rom\" - not found."),
        QStringLiteral("Failed to load ROM file."), Separator()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni("[Settings]\r\nFile=" + good.toUtf8() + "\r\n");
    auto form = makeForm();
    showAndActivate(*form);
    QString offered;
    form->setFileChooser([&](const QString& current) {
      offered = current;
      return c.chosen;
    });
    QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
    EXPECT_EQ(offered, good);  // the dialog starts at the current file
    EXPECT_EQ(lines(*form), c.expected);
    EXPECT_EQ(form->romFileName(), c.fileAfter);
    EXPECT_EQ(form->logLineColour(form->logLineCount() - 1), LineColour::Green);
  }

  // A run started while the dialog was open (a box's PROGRAM button): the image its workers
  // read is not replaced, the chosen name is not taken, and the run's log keeps its lines.
  {
    SCOPED_TRACE("run started during the dialog");
    writeFile(QStringLiteral("other.rom"), QByteArray(260, '\x11'));
    writeIni("[Settings]\r\nFile=" + good.toUtf8() + "\r\n");
    auto form = makeForm();
    showAndActivate(*form);
    const auto before = form->romImage().buffer;
    form->setFileChooser([&](const QString&) {
      form->disableControls();
      form->addLogLine(QStringLiteral("run line"), LineColour::Green);
      return std::optional<QString>(path(QStringLiteral("other.rom")));
    });
    QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
    EXPECT_EQ(form->romFileName(), good);
    EXPECT_TRUE(form->romImage().buffer == before);
    EXPECT_EQ(lines(*form), (QStringList{QStringLiteral("run line"),
                                         QStringLiteral("ERROR! A run started meanwhile - \"other.rom\" was not loaded.")}));
    form->enableControls();
  }

  // The dialog itself.
  auto dialog = TMainForm::MakeOpenDialog(nullptr, good);
  EXPECT_EQ(test::TitleShown(*dialog), QStringLiteral("Open ROM file"));
  EXPECT_EQ(dialog->nameFilters(),
            (QStringList{QStringLiteral("ROM images and jobs (*.rom *.kjob)"), QStringLiteral("SNX ROM files (*.rom)"),
                         QStringLiteral("Job files (*.kjob)"), QStringLiteral("All files (*.*)")}));
  EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("rom"));
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(dir.path()).absolutePath());
  // Where it starts: in the last image's folder; at a first start, or when that folder is
  // gone, in the sample images (of the source tree this test's build folder lies in).
  const QString samples = QDir::cleanPath(QStringLiteral(KESTO_SOURCE_DIR "/roms"));
  EXPECT_EQ(TMainForm::SampleRomFolder(), samples);
  const struct {
    const char* what;
    QString lastImage;
    QString startsIn;
  } starts[] = {
      {"the last image", good, QDir(dir.path()).absolutePath()},
      {"a first start", QString(), samples},
      {"the last image's folder is gone", path(QStringLiteral("gone/old.rom")), samples},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.what);
    EXPECT_EQ(TMainForm::MakeOpenDialog(nullptr, start.lastImage)->directory().absolutePath(), start.startsIn);
  }

  // The ROM files choice lists names ending in .rom in either case, and nothing else.
  writeFile(QStringLiteral("UPPER.ROM"), QByteArray(2, '\0'));
  writeFile(QStringLiteral("notes.txt"), QByteArray(2, '\0'));
  auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
  ASSERT_NE(list, nullptr);
  const auto listed = [&] {
    QStringList names;
    for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
      const QString name = list->model()->index(row, 0, list->rootIndex()).data().toString();
      if (QFileInfo(QDir(dir.path()), name).isFile()) names << name;  // folders are always listed
    }
    names.sort();
    return names;
  };
  const QStringList romFiles = {QStringLiteral("UPPER.ROM"), QStringLiteral("good.rom"), QStringLiteral("other.rom")};
  dialog->setDirectory(dir.path());  // read again, with the new files
  EXPECT_TRUE(PumpUntil([&] { return listed() == romFiles; })) << listed().join(QLatin1Char(' ')).toStdString();
}

TEST_F(MainFormTest, CloseDuringARunStopsItThenWritesTheSettings) {
  writeIni("[Settings]\r\nPassCount=3\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  form->disableControls();  // as the start sequence does
  form->close();
  EXPECT_TRUE(form->isVisible());  // this request is refused, the next one closes
  // The refused close has already stopped the run and put the controls back into the idle set.
  EXPECT_TRUE(form->startEnabled());
  // The test makes no second close call: after refusing the first one, the window closes by itself
  // once events are processed.
  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 3);
  EXPECT_TRUE(QFile::exists(iniPath()));
}

TEST_F(MainFormTest, UnwritableSettingsFileIsReportedAndTheWindowStillCloses) {
  // The folder does not exist, so the save cannot create the file. Loading from the same path does
  // no harm: a missing file just gives the defaults.
  auto form = makeFormAt(path(QStringLiteral("no-such-folder/kesto-prog.ini")));
  showAndActivate(*form);
  control<QToolButton>(*form, "TBExit")->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
  // Exactly one message, and an assertion that ends the test, because the lines below index the
  // first entry.
  ASSERT_EQ(notified.size(), 1);
  EXPECT_TRUE(notified[0].startsWith(QStringLiteral("Unable to write to "))) << notified[0].toStdString();
  EXPECT_TRUE(notified[0].contains(QStringLiteral("kesto-prog.ini")));
  // The log can still be read because closing only hides the window; the object lives until form
  // goes out of scope.
  EXPECT_EQ(lines(*form, LineColour::Red), QStringList{QStringLiteral("ERROR! ") + notified[0]});
}

// Every control with a caption, a place, a font or a colour of its own, after the first
// showing. Font: family (empty: the window's), point size (0: any), pixel size (0: any), bold.
TEST_F(MainFormTest, EveryControlHasItsCaptionPlaceFontAndColour) {
  auto form = makeForm();
  showAndActivate(*form);
  // A default QColor is invalid, which marks the rows whose colour is not checked.
  const QColor none, green(0, 128, 0), red(255, 0, 0), blue(0, 0, 255);
  struct Case {
    const char* name;
    const char* caption;  // nullptr: none checked
    QRect place;          // empty: not checked
    const char* family;
    int points, pixels;
    bool bold;
    QColor colour;  // invalid: not checked
  } const cases[] = {
      {"TBFileOpen", "Open File", QRect(0, 2, 53, 52), "", 0, 0, false, none},
      {"TBExit", "Exit", QRect(61, 2, 53, 52), "", 0, 0, false, none},
      {"TBTest", "Start Test", QRect(122, 2, 53, 52), "", 0, 0, false, none},
      {"Image1", nullptr, QRect(8, 8, 161, 105), "", 0, 0, false, none},
      {"LinkLabel1", nullptr, QRect(24, 104, 126, 24), "", 0, 16, false, none},
      {"GroupBox2", "KESTO-1 Control Options:", QRect(8, 136, 161, 57), "", 0, 0, false, none},
      {"CheckBox7", "Read 'PROGRAM' buttons", QRect(8, 24, 151, 17), "", 0, 0, false, none},
      {"GroupBox1", "Programming Options:", QRect(8, 200, 161, 57), "", 0, 0, false, none},
      {"CheckBox1", "Program", QRect(8, 24, 84, 17), "", 0, 0, false, none},
      {"CheckBox2", "Verify", QRect(96, 24, 60, 17), "", 0, 0, false, none},
      {"GroupBox3", "Yield: ", QRect(8, 264, 161, 113), "", 0, 0, false, none},
      {"Label2", "Pass:", QRect(8, 16, 46, 20), "", 0, 0, true, green},
      {"Label3", "Fail:", QRect(8, 40, 46, 20), "", 0, 0, true, red},
      {"Label4", "Total:", QRect(8, 64, 46, 20), "", 0, 0, true, blue},
      {"Label5", "0", QRect(56, 16, 97, 20), "MS Sans Serif", 10, 0, true, green},
      {"Label6", "0", QRect(56, 40, 97, 20), "MS Sans Serif", 10, 0, true, red},
      {"Label7", "0", QRect(56, 64, 97, 20), "MS Sans Serif", 10, 0, true, blue},
      {"Button1", "Reset", QRect(96, 88, 57, 17), "", 0, 0, false, none},
      {"CheckBox3", "Power ON", QRect(8, 384, 80, 17), "", 0, 0, false, none},
      {"CheckBox4", "LED Pass", QRect(96, 384, 80, 17), "", 0, 0, false, none},
      {"CheckBox5", "LED Fail", QRect(96, 400, 80, 17), "", 0, 0, false, none},
      {"RichEdit1", nullptr, QRect(177, 57, 512, 423), "Courier", 12, 0, false, none},
      {"Label1", "ROM file NOT selected!", QRect(), "", 0, 13, false, none},
      {"Gauge1", nullptr, QRect(8, 32, 529, 25), "", 0, 0, false, none},
      {"BitBtnStart", "START", QRect(544, 8, 145, 53), "", 0, 19, true, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = control<QWidget>(*form, c.name);
    ASSERT_NE(w, nullptr);
    if (c.caption) {
      QString caption;
      // Each kind of widget keeps its caption under a different property. A control of any other
      // kind leaves the text empty and so fails the comparison.
      if (auto* b = qobject_cast<QAbstractButton*>(w)) caption = b->text();
      else if (auto* g = qobject_cast<QGroupBox*>(w)) caption = g->title();
      else if (auto* l = qobject_cast<QLabel*>(w)) caption = l->text();
      EXPECT_EQ(caption, QString::fromLatin1(c.caption));
    }
    if (!c.place.isEmpty()) {
      EXPECT_EQ(w->geometry(), c.place);
    }
    if (*c.family) {
      // QFont reports the family that was asked for, not the one the system substitutes, so the
      // check holds on machines without these fonts.
      EXPECT_EQ(w->font().family(), QString::fromLatin1(c.family));
    }
    if (c.points) {
      EXPECT_EQ(w->font().pointSize(), c.points);
    }
    // A QFont sized in pixels reports -1 for its point size, and the other way round, so each row
    // gives at most one of the two.
    if (c.pixels) {
      EXPECT_EQ(w->font().pixelSize(), c.pixels);
    }
    EXPECT_EQ(w->font().bold(), c.bold);
    if (c.colour.isValid()) {
      EXPECT_EQ(w->palette().color(QPalette::WindowText), c.colour);
    }
  }
  EXPECT_EQ(form->size(), QSize(694, 568));
  EXPECT_EQ(form->font().family(), QStringLiteral("MS Sans Serif"));
  EXPECT_EQ(form->font().pointSize(), 8);
}

// The group boxes' look (their frame and caption, drawn by a style sheet) leaves the font
// of what they hold alone: "Reset" and the option boxes are in the window's font (the
// option boxes a little smaller where a caption must fit its width).
TEST_F(MainFormTest, TheGroupBoxesKeepTheWindowsFontForWhatTheyHold) {
  auto form = makeForm();
  showAndActivate(*form);
  const QFont window = form->font();
  ASSERT_EQ(window.family(), QStringLiteral("MS Sans Serif"));
  EXPECT_EQ(control<QPushButton>(*form, "Button1")->font(), window)
      << control<QPushButton>(*form, "Button1")->font().toString().toStdString();
  for (const char* name : {"GroupBox1", "GroupBox2", "GroupBox3", "CheckBox1", "CheckBox2", "CheckBox7"}) {
    SCOPED_TRACE(name);
    const QFont f = control<QWidget>(*form, name)->font();
    EXPECT_EQ(f.family(), window.family());
    EXPECT_LE(f.pointSizeF(), window.pointSizeF());
    EXPECT_GE(f.pointSizeF(), 6.0);
  }
}

// At the places and sizes the layout gives, with this platform's fonts: every check box's
// caption is shown in full, and the rows of the option and yield boxes lie inside their
// frames, clear of the frame's top line (which runs through the group's caption).
TEST_F(MainFormTest, CaptionsAreWholeAndRowsClearOfTheirFrames) {
  auto form = makeForm();
  showAndActivate(*form);
  for (const char* name : {"CheckBox7", "CheckBox1", "CheckBox2"}) {
    SCOPED_TRACE(name);
    auto* box = control<QCheckBox>(*form, name);
    // The size hint covers the tick box and the text together; a wider hint than the fixed width
    // would mean a cut caption.
    EXPECT_LE(box->sizeHint().width(), box->width()) << box->text().toStdString();
    // Keeps the captions from being made to fit by shrinking the font below 6 points. A font sized
    // in pixels would report -1 here and fail.
    EXPECT_GE(box->font().pointSizeF(), 6.0);
  }
  const struct {
    const char* group;
    const char* row;  // the group's first row
  } rows[] = {{"GroupBox2", "CheckBox7"}, {"GroupBox1", "CheckBox1"}, {"GroupBox3", "Label2"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    auto* group = control<QGroupBox>(*form, r.group);
    // The frame's top line as drawn: the first row, from the top, where the right end of
    // the box (beyond any caption) differs from the background.
    const QImage drawn = group->grab().toImage();
    const int x = drawn.width() - 6;
    // The top row is taken as background, so the loop finds the first change of colour below it
    // and stops there.
    const QRgb background = drawn.pixel(x, 0);
    int line = -1;
    for (int y = 0; y < drawn.height() && line < 0; ++y)
      if (drawn.pixel(x, y) != background) line = y;
    ASSERT_GE(line, 0) << "no frame drawn";
    const QRect row = control<QWidget>(*form, r.row)->geometry();
    // The yield box leaves the least room: Label2 starts at 16, so its frame line may be drawn no
    // lower than 12.
    EXPECT_GE(row.top(), line + 4) << "the frame's top line at " << line;
    // QRect's bottom is top + height - 1, the last row covered. For CheckBox7 that is 24 + 17 - 1
    // = 40, well above the limit of 56 in a box 57 high.
    EXPECT_LT(row.bottom(), group->height() - 1);
  }
}

// Texts from outside (a file's name, a status, the system's reason) are shown as they are:
// a name that reads as markup stays that name, with no picture; a line break in one is
// shown, not taken as the end of a line.
TEST_F(MainFormTest, OutsideTextIsShownAsItIs) {
  const QStringList tags = {QStringLiteral("<font"), QStringLiteral("<img"), QStringLiteral("<b>")};
  const struct {
    const char* what;
    QString name;   // the ROM file's name
    QString shown;  // as the log and the ROM line show it
  } cases[] = {
      {"markup", QStringLiteral("<font size=7 color=red>big<img src=\"logo.png\">.rom"),
       QStringLiteral("<font size=7 color=red>big<img src=\"logo.png\">.rom")},
      {"line breaks", QStringLiteral("two\nlines\r\u2029.rom"), QStringLiteral("two\\x0Alines\\x0D\\u2029.rom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(c.name, QByteArray(130, '\x5A'));
    auto form = makeForm();
    showAndActivate(*form);
    form->setFileChooser([&](const QString&) { return std::optional<QString>(path(c.name)); });
    QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
    const QLabel* romLine = control<QLabel>(*form, "Label1");
    EXPECT_EQ(test::ShownText(romLine->text(), romLine->textFormat()),
              QStringLiteral("SII - ROM File: \"%1\" - 130 Bytes.").arg(c.shown));
    form->setStatusPanel(3, QStringLiteral("Status: ") + c.name);
    EXPECT_EQ(form->statusPanel(3), QStringLiteral("Status: ") + c.shown);

    // One log line each, in the view as in the window's count of lines.
    const QStringList expected = {QStringLiteral("Loading file \"%1\"...").arg(c.shown), QStringLiteral("130 Bytes loaded."),
                                  Separator()};
    EXPECT_EQ(lines(*form), expected);
    const QTextDocument* doc = control<QTextEdit>(*form, "RichEdit1")->document();
    EXPECT_EQ(doc->blockCount(), form->logLineCount());
    EXPECT_EQ(doc->toPlainText(), expected.join(QLatin1Char('\n')));
    form->addLogLine(QStringLiteral("busy"), LineColour::Navy);
    form->setLastLogLineText(c.name);
    EXPECT_EQ(form->logLineText(form->logLineCount() - 1), c.shown);
    EXPECT_EQ(doc->blockCount(), form->logLineCount());

    const test::LabelTexts labels = test::LabelsOf(*form, tags);
    EXPECT_EQ(labels.markupTaken, QStringList());
    EXPECT_TRUE(labels.shown.contains(QStringLiteral("Status: ") + c.shown)) << labels.shown.join(" | ").toStdString();
  }

  // The system's own verify error holds a form feed: it is shown as the run wrote it, and the
  // line stays one line.
  auto form = makeForm();
  showAndActivate(*form);
  const QString verifyError = QStringLiteral("ERROR! KESTO: 2 - Verify error!\fAddr: 0x0012A | File: 0xFF | Buffer: 0x0A");
  form->addLogLine(verifyError, LineColour::Red);
  EXPECT_EQ(form->logLineText(form->logLineCount() - 1), verifyError);
  EXPECT_EQ(control<QTextEdit>(*form, "RichEdit1")->document()->blockCount(), form->logLineCount());
}

// The error box at the close names the settings file as it is, also when its folder's name
// reads as markup.
TEST_F(MainFormTest, TheErrorBoxShowsTheFileNameAsItIs) {
  const QString folder = QStringLiteral("<b>no <img src=\"x.png\">folder");
  auto form = makeFormAt(path(folder + QStringLiteral("/kesto-prog.ini")));
  form->setErrorNotifier({});  // the window's own box
  showAndActivate(*form);
  QString shown;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible()) continue;
      shown = test::ShownText(box->text(), box->textFormat());
      box->accept();
    }
  });
  watch.start(10);
  control<QToolButton>(*form, "TBExit")->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }, 30000));
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Unable to write to "))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QDir::toNativeSeparators(folder + QStringLiteral("/kesto-prog.ini")))) << shown.toStdString();
}

TEST_F(MainFormTest, LogLinesKeepTheirColours) {
  // Never shown, so neither the version check nor the activation adds lines and the log starts out
  // empty.
  auto form = makeForm();
  form->addLogLine(QStringLiteral("first"), LineColour::Green);
  // An empty line has no characters to carry a colour, yet the text set afterwards must appear in
  // navy. The colour therefore has to be remembered for the line itself.
  form->addLogLine(QString(), LineColour::Navy);
  form->setLastLogLineText(QStringLiteral("**"));
  form->addLogLine(QStringLiteral("third"), LineColour::Red);
  form->removeLastLogLine();
  ASSERT_EQ(form->logLineCount(), 2);
  EXPECT_EQ(lines(*form), (QStringList{QStringLiteral("first"), QStringLiteral("**")}));

  // The colour is the one the line was added with, also in the view itself.
  const QTextDocument* doc = control<QTextEdit>(*form, "RichEdit1")->document();
  QTextCursor at(doc->findBlockByNumber(1));
  // charFormat describes the character before the cursor, so the cursor goes to the end of the
  // line to read the colour of its text.
  at.movePosition(QTextCursor::EndOfBlock);
  EXPECT_EQ(at.charFormat().foreground().color(), QColor(0, 0, 128));
  EXPECT_EQ(doc->blockCount(), 2);

  form->removeLastLogLine();
  form->removeLastLogLine();
  form->removeLastLogLine();  // nothing left: nothing happens
  EXPECT_EQ(form->logLineCount(), 0);
  form->addLogLine(QStringLiteral("again"), LineColour::Blue);
  EXPECT_EQ(lines(*form), QStringList{QStringLiteral("again")});
  // An empty QTextDocument still has one block. The first line after emptying the log must fill
  // that block; appending would leave a blank line on top and give a count of 2.
  EXPECT_EQ(doc->blockCount(), 1);
}

}  // namespace
}  // namespace kesto
