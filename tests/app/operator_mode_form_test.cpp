// The window on a station in operator mode: the title says so, "Open File" opens in the job
// folder and refuses whatever is not a job of it (`..` and links resolved), the remembered
// file is opened at start only when it is such a job, the controls a job fixes stay greyed,
// and START wants a job. An engineer's station file leaves the window as it always was.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "base/app_settings.h"
#include "base/text.h"
#include "station/job_file.h"
#include "station/station_file.h"
#include "support/job_refusals.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kesto {
namespace {

using test::PumpUntil;

// Full window title up to the version. The tests append the bridge's part and, in operator mode,
// the mode and the job.
const QString kBaseTitle = QStringLiteral("KESTO-1 - Sarnex Flash Programmer v." KESTO_VERSION_TEXT);
// Compared as the whole log and not as a fragment, so a change of this wording in the window has
// to be made here too.
const QString kNoJobLine =
    QStringLiteral("ERROR! Operator mode: no job is open - use 'Open File' to open a job of the job folder.");

// Gives each test a temporary directory with a job folder, `jobs`, and a sibling, `elsewhere`,
// that holds an equally well-formed job. Where a job lies is then the only thing that tells the
// two apart. Tests choose the mode by the station text they pass through `station()` into
// `makeForm()`.
class OperatorModeFormTest : public test::FormTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("jobs")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("elsewhere")));
    // A job of the folder, on a real image.
    writeFile(QStringLiteral("jobs/image.rom"), QByteArray(1000, '\x11'));
    // One job is written to both folders. Its image is a bare file name, so the copy in
    // `elsewhere` refers to an `image.rom` beside itself, which does not exist until the engineer
    // test writes it.
    JobFile job;
    job.name = QStringLiteral("Board A");
    job.revision = QStringLiteral("3");
    job.image = QStringLiteral("image.rom");
    // Has to be the hash of the very bytes written to `jobs/image.rom`; change the size or the
    // fill there and it must change here as well.
    job.imageSha256 = QCryptographicHash::hash(QByteArray(1000, '\x11'), QCryptographicHash::Sha256);
    QString error;
    ASSERT_TRUE(WriteJobFile(job, path(QStringLiteral("jobs/board-a.kjob")), &error)) << error.toStdString();
    ASSERT_TRUE(WriteJobFile(job, path(QStringLiteral("elsewhere/outside.kjob")), &error)) << error.toStdString();
#ifdef Q_OS_UNIX
    // The link's own path lies in `jobs` while its target does not, so a check of the path's text
    // alone would let it through. On Windows `QFile::link` makes a shortcut file and not a
    // symbolic link, hence the guard.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("elsewhere/outside.kjob")), path(QStringLiteral("jobs/link.kjob"))));
#endif
  }

  // Goes through a real file, so the mode and the folder come from the station file's own reader.
  // Each call overwrites the same `station.ini`.
  StationFile station(const QByteArray& text) {
    writeFile(QStringLiteral("station.ini"), text);
    return ChooseStationFile(path(QStringLiteral("station.ini")), QString());
  }
  StationFile operatorStation() {
    return station("[Station]\nMode=operator\nJobFolder=" + path(QStringLiteral("jobs")).toUtf8() + "\n");
  }

  // Builds the window without showing it, so a test can still set a file chooser before
  // `showAndActivate()`. The form's callbacks capture the fixture or the test's locals by
  // reference, so the form must not outlive the test body.
  std::unique_ptr<TMainForm> makeForm(StationFile stationFile) {
    auto bridge = std::make_unique<test::VersionBridge>();
    // The version is read by its hex digits: 0x30118 splits into 3, 01 and 18, and the title shows
    // 3.1.18, where 18 is not converted to decimal 24.
    bridge->version = 0x30118;
    TMainForm::Setup setup;
    setup.settingsPath = iniPath();
    setup.logFolder = path(QStringLiteral("Log_Files"));
    setup.bridge = std::move(bridge);
    setup.station = std::move(stationFile);
    auto form = std::make_unique<TMainForm>(std::move(setup));
    form->setErrorNotifier([this](const QString& text) { notified << text; });
    return form;
  }
};

TEST_F(OperatorModeFormTest, TheTitleSaysOperatorModeAndTheJobsPhasesCannotBeChanged) {
  auto form = makeForm(operatorStation());
  showAndActivate(*form);
  EXPECT_EQ(form->windowTitle(), kBaseTitle + QStringLiteral(" - ZBBRIX.dll v. 3.1.18 - operator mode - No job open"));
  // Also inside the window, where no window manager draws a title: in the web address's place.
  auto* mode = control<QLabel>(*form, "StationLabel");
  ASSERT_NE(mode, nullptr);
  EXPECT_TRUE(mode->isVisible());
  EXPECT_EQ(mode->text(), QStringLiteral("Operator mode\nNo job open"));
  EXPECT_FALSE(control<QLabel>(*form, "LinkLabel1")->isVisible());
  auto* program = control<QCheckBox>(*form, "CheckBox1");
  auto* verify = control<QCheckBox>(*form, "CheckBox2");
  EXPECT_FALSE(program->isEnabled());
  EXPECT_FALSE(verify->isEnabled());
  // The idle set after a run keeps them greyed; what no job fixes is usable as before.
  form->disableControls();
  form->enableControls();
  EXPECT_FALSE(program->isEnabled());
  EXPECT_FALSE(verify->isEnabled());
  for (const char* name : {"TBFileOpen", "TBExit", "CheckBox7", "Button1", "OperatorEdit", "WorkOrderEdit"})
    EXPECT_TRUE(control<QWidget>(*form, name)->isEnabled()) << name;
  // START is not greyed for want of a job; the click is what gets refused, with a line that tells
  // the operator what to do.
  EXPECT_TRUE(form->startEnabled());
}

TEST_F(OperatorModeFormTest, StartAndTheButtonWatchWantAJob) {
  auto form = makeForm(operatorStation());
  showAndActivate(*form);
  ASSERT_EQ(form->romFileName(), QString());
  QTest::mouseClick(control<QWidget>(*form, "BitBtnStart"), Qt::LeftButton);
  EXPECT_EQ(lines(*form), QStringList{kNoJobLine});
  EXPECT_EQ(lines(*form, LineColour::Red), QStringList{kNoJobLine});
  // The refusal must leave START usable, or the operator could not try again after opening a job.
  EXPECT_TRUE(form->startEnabled());
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("Log_Files"))));  // no run began: no daily log

  auto* watch = control<QCheckBox>(*form, "CheckBox7");
  // A check box reacts only on its indicator and text, and a click without a position goes to the
  // widget's centre, which may miss both. Five pixels from the left edge at half the height hits
  // the indicator.
  QTest::mouseClick(watch, Qt::LeftButton, {}, QPoint(5, watch->height() / 2));
  EXPECT_FALSE(watch->isChecked());
  EXPECT_FALSE(form->run().workersRunning());
  // Two attempts were refused and the line is there once, so the second refusal does not pile up
  // under the first.
  EXPECT_EQ(lines(*form, LineColour::Red), QStringList{kNoJobLine});
}

TEST_F(OperatorModeFormTest, OpenFileOpensInTheJobFolderAndRefusesWhatIsNotAJobOfIt) {
  const QString job = path(QStringLiteral("jobs/board-a.kjob"));
  // The dialog is only built and inspected, never run. The clicks below get their answer from the
  // file chooser callback, so no modal dialog blocks the test.
  auto dialog = TMainForm::MakeJobFolderDialog(nullptr, operatorStation());
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(path(QStringLiteral("jobs"))).absolutePath());
  EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Jobs (*.kjob)")});

  struct Case {
    const char* name;
    QString chosen;
    QString refused;  // the red line; empty: opened
  };
  // %1 is the name as chosen, not the resolved one: the link is reported as `link.kjob` although
  // its target is `outside.kjob`. %2 is the job folder with the platform's separators.
  const QString outsideLine = QStringLiteral(
      "ERROR! Operator mode: \"%1\" is not in the job folder \"%2\"; only the jobs of that folder can be opened.");
  const QString jobs = QDir::toNativeSeparators(path(QStringLiteral("jobs")));
  const Case cases[] = {
      {"a ROM image of the job folder", path(QStringLiteral("jobs/image.rom")),
       QStringLiteral("ERROR! Operator mode: \"image.rom\" is not a job file; only the jobs (.kjob) of the station's "
                      "job folder can be opened.")},
      {"a job outside the folder", path(QStringLiteral("elsewhere/outside.kjob")), outsideLine.arg(QStringLiteral("outside.kjob"), jobs)},
      {"a job reached through ..", path(QStringLiteral("jobs/../elsewhere/outside.kjob")),
       outsideLine.arg(QStringLiteral("outside.kjob"), jobs)},
#ifdef Q_OS_UNIX
      {"a link in the folder to a job outside", path(QStringLiteral("jobs/link.kjob")),
       outsideLine.arg(QStringLiteral("link.kjob"), jobs)},
#endif
      {"a job of the folder", job, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so no job or log line carries over from the case before; the
    // directory and its files are shared by all of them.
    auto form = makeForm(operatorStation());
    showAndActivate(*form);
    form->setFileChooser([&](const QString&) { return std::optional<QString>(c.chosen); });
    const QString records = form->recorder().config().databasePath;
    // Taken after the window is up and before the click, so that rows from its start or from an
    // earlier case are not counted as this click's.
    const std::size_t auditBefore = test::AuditRowCount(records);
    QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
    // The audit trail holds each refusal with the line that said why.
    const std::vector<AuditRow> refusedRows =
        test::AuditRowsOf(records, QStringLiteral("job refused"), QStringLiteral("window"), auditBefore);
    if (c.refused.isEmpty()) {
      EXPECT_TRUE(refusedRows.empty());
      EXPECT_EQ(test::AuditRowsOf(records, QStringLiteral("job loaded"), QStringLiteral("window"), auditBefore).size(), 1u);
      // Opened: its name and revision where the operator sees them, and START takes it.
      ASSERT_TRUE(form->job().has_value()) << lines(*form).join(QLatin1Char('\n')).toStdString();
      // The window holds the image the job names, resolved against the job's folder, and not the
      // path of the `.kjob` file.
      EXPECT_EQ(form->romFileName(), path(QStringLiteral("jobs/image.rom")));
      EXPECT_EQ(lines(*form, LineColour::Red), QStringList());
      EXPECT_TRUE(form->windowTitle().endsWith(QLatin1String(" - operator mode - Job \"Board A\" rev. 3")))
          << form->windowTitle().toStdString();
      EXPECT_EQ(control<QLabel>(*form, "StationLabel")->text(), QStringLiteral("Operator mode\nJob \"Board A\" rev. 3"));
      EXPECT_FALSE(control<QCheckBox>(*form, "CheckBox1")->isEnabled());
      // The run gets past the job check and stops at the missing hardware; that later error is the
      // proof that START accepted the job.
      QTest::mouseClick(control<QWidget>(*form, "BitBtnStart"), Qt::LeftButton);
      EXPECT_FALSE(lines(*form).contains(kNoJobLine));
      EXPECT_TRUE(lines(*form).contains(QStringLiteral("ERROR! 'KESTO-1A' hardware not connected.")))
          << lines(*form).join(QLatin1Char('\n')).toStdString();
      // A file refused afterwards leaves that job open.
      form->setFileChooser([&](const QString&) { return std::optional<QString>(path(QStringLiteral("jobs/image.rom"))); });
      QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
      // A file turned away for its kind or place is refused before anything is unloaded, so the
      // job and its image both stay.
      EXPECT_TRUE(form->job().has_value());
      EXPECT_EQ(form->romFileName(), path(QStringLiteral("jobs/image.rom")));
      continue;
    }
    // Fatal, because the next line reads element 0; a failure here also ends the remaining cases.
    ASSERT_EQ(refusedRows.size(), 1u);
    EXPECT_EQ(refusedRows[0].to, c.refused);
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
    // two macro arguments.
    EXPECT_EQ(lines(*form), (QStringList{c.refused, Separator()}));
    EXPECT_EQ(lines(*form, LineColour::Red), QStringList{c.refused});
    EXPECT_EQ(form->romFileName(), QString());  // nothing taken
    EXPECT_FALSE(form->job().has_value());
  }
}

// A job file of the folder that cannot be read as a job, opened after a job that could, leaves
// no job open: the phases stay greyed and START still wants a job.
TEST_F(OperatorModeFormTest, AJobOfTheFolderThatIsRefusedLeavesNoJobOpen) {
  auto form = makeForm(operatorStation());
  showAndActivate(*form);
  // Right suffix and right folder, so it passes the checks of kind and place, but it has no
  // revision, image or hash and fails only when it is read as a job.
  writeFile(QStringLiteral("jobs/half.kjob"), "[Job]\nName=half\n");
  QString chosen = path(QStringLiteral("jobs/board-a.kjob"));
  // Captures `chosen` by reference: assigning to it later changes what the next click opens, with
  // no new chooser.
  form->setFileChooser([&](const QString&) { return std::optional<QString>(chosen); });
  QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
  ASSERT_TRUE(form->job().has_value());
  chosen = path(QStringLiteral("jobs/half.kjob"));
  QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
  // Unlike a file refused for its place, this one got as far as loading, and the earlier job must
  // not stay open behind the failure, or START would run a job the operator did not just choose.
  EXPECT_FALSE(form->job().has_value());
  EXPECT_FALSE(lines(*form, LineColour::Red).isEmpty());
  EXPECT_FALSE(control<QCheckBox>(*form, "CheckBox1")->isEnabled());
  EXPECT_FALSE(control<QCheckBox>(*form, "CheckBox2")->isEnabled());
  EXPECT_TRUE(form->windowTitle().endsWith(QLatin1String(" - operator mode - No job open")));
  QTest::mouseClick(control<QWidget>(*form, "BitBtnStart"), Qt::LeftButton);
  // The whole log is this one line, so START also cleared the red lines of the failed load.
  EXPECT_EQ(lines(*form), QStringList{kNoJobLine});
}

TEST_F(OperatorModeFormTest, TheRememberedFileIsOpenedAtStartOnlyWhenItIsAJobOfTheFolder) {
  const QString rom = path(QStringLiteral("jobs/image.rom"));
  {
    SCOPED_TRACE("a ROM image remembered");
    // The settings have to be on disk before the form is made, since the remembered file is taken
    // up at start.
    writeIni("[Settings]\r\nFile=" + rom.toUtf8() + "\r\n");
    auto form = makeForm(operatorStation());
    showAndActivate(*form);
    const QString refused = QStringLiteral(
        "ERROR! Operator mode: \"image.rom\" is not a job file; only the jobs (.kjob) of the station's job folder can "
        "be opened.");
    EXPECT_EQ(lines(*form, LineColour::Red), QStringList{refused});
    EXPECT_FALSE(lines(*form).join(QLatin1Char('\n')).contains(QLatin1String("Loading file")));
    EXPECT_EQ(form->romFileName(), QString());
    // START does not run it either, and the settings keep it for the engineer.
    QTest::mouseClick(control<QWidget>(*form, "BitBtnStart"), Qt::LeftButton);
    EXPECT_EQ(lines(*form), QStringList{kNoJobLine});
    // The settings are looked at only once the window has closed, so a close that overwrote the
    // remembered path with the empty current one would show up here.
    closeAndWait(*form);
    EXPECT_EQ(AppSettings::Load(iniPath()).File, rom);
  }
  {
    SCOPED_TRACE("a job of the folder remembered");
    const QString job = path(QStringLiteral("jobs/board-a.kjob"));
    writeIni("[Settings]\r\nFile=" + job.toUtf8() + "\r\n");
    auto form = makeForm(operatorStation());
    showAndActivate(*form);
    ASSERT_TRUE(form->job().has_value()) << lines(*form).join(QLatin1Char('\n')).toStdString();
    // `job()->file` is the job file itself, whereas `romFileName()` gives its image.
    EXPECT_EQ(form->job()->file, job);
    EXPECT_EQ(lines(*form, LineColour::Red), QStringList());
  }
}

TEST_F(OperatorModeFormTest, AStationFileThatCannotBeUsedIsSaidInRedAndOpensNothing) {
  // An unknown mode falls back to the stricter one, operator, and the `JobFolder` given beside it
  // is dropped too.
  auto form = makeForm(station("[Station]\nMode=admin\nJobFolder=jobs\n"));
  // Offers a job that a working operator station would open, so the refusal below comes from the
  // station and not from the file.
  form->setFileChooser([&](const QString&) { return std::optional<QString>(path(QStringLiteral("jobs/board-a.kjob"))); });
  showAndActivate(*form);
  const QString problem = QStringLiteral(
                              "ERROR! Station file \"%1\" says Mode=admin, which is neither operator nor engineer; the "
                              "station is in operator mode with no job folder: no job can be opened.")
                              .arg(QDir::toNativeSeparators(path(QStringLiteral("station.ini"))));
  EXPECT_EQ(lines(*form, LineColour::Red), QStringList{problem});
  EXPECT_TRUE(form->windowTitle().endsWith(QLatin1String(" - operator mode - No job open")));
  QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
  EXPECT_EQ(lines(*form, LineColour::Red),
            QStringList{QStringLiteral("ERROR! Operator mode: the station has no job folder; no job can be opened.")});
  EXPECT_EQ(form->romFileName(), QString());
}

TEST_F(OperatorModeFormTest, AnEngineerStationFileLeavesTheWindowAsItWas) {
  writeIni("[Settings]\r\nFile=" + path(QStringLiteral("jobs/image.rom")).toUtf8() + "\r\n");
  // `JobFolder` is set here as well, to show that it restricts nothing in engineer mode.
  auto form = makeForm(station("[Station]\nMode=engineer\nJobFolder=jobs\n"));
  showAndActivate(*form);
  EXPECT_EQ(form->windowTitle(), kBaseTitle + QStringLiteral(" - ZBBRIX.dll v. 3.1.18"));
  // The label is not merely hidden but never made, so it is looked up with `findChild`, where null
  // is the expected answer.
  EXPECT_EQ(form->findChild<QLabel*>(QStringLiteral("StationLabel")), nullptr);
  EXPECT_TRUE(control<QLabel>(*form, "LinkLabel1")->isVisible());
  EXPECT_TRUE(control<QCheckBox>(*form, "CheckBox1")->isEnabled());
  EXPECT_TRUE(control<QCheckBox>(*form, "CheckBox2")->isEnabled());
  EXPECT_EQ(lines(*form), (QStringList{QStringLiteral("Loading file \"image.rom\"..."), QStringLiteral("1000 Bytes loaded.")}));
  // A job from anywhere opens.
  writeFile(QStringLiteral("elsewhere/image.rom"), QByteArray(1000, '\x11'));
  // This job can load only because a copy of the image with the same 1000 bytes, and so the same
  // hash, now lies beside it.
  form->setFileChooser([&](const QString&) { return std::optional<QString>(path(QStringLiteral("elsewhere/outside.kjob"))); });
  QTest::mouseClick(control<QToolButton>(*form, "TBFileOpen"), Qt::LeftButton);
  ASSERT_TRUE(form->job().has_value());
  EXPECT_EQ(form->job()->file, path(QStringLiteral("elsewhere/outside.kjob")));
  // Even with a job open, an engineer's title names neither the mode nor the job.
  EXPECT_EQ(form->windowTitle(), kBaseTitle + QStringLiteral(" - ZBBRIX.dll v. 3.1.18"));
  EXPECT_TRUE(control<QLabel>(*form, "LinkLabel1")->isVisible());
}

}  // namespace
}  // namespace kesto
