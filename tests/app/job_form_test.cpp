// The window's jobs: "Open File" on a job file shows the job, greys the phases it fixes and
// gives its options to the run; the settings keep their own values and remember the job;
// a .rom opened leaves it; and every job of the shared table is refused before any box is
// powered.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "base/app_settings.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"
#include "sim/sim_box.h"
#include "support/job_refusals.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kesto {
namespace {

using test::PumpUntil;

class JobFormTest : public test::FormTest {
 protected:
  SimBridge* bench = nullptr;  // owned by the window

  std::unique_ptr<TMainForm> makeForm() {
    QStringList errors;
    auto sim = SimBridge::fromFile(QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini"), &errors);
    EXPECT_TRUE(sim) << errors.join(QLatin1Char('\n')).toStdString();
    bench = sim.get();
    return makeFormWith(std::move(sim), iniPath(), {}, QStringLiteral("four-snx2.ini"));
  }

  void open(TMainForm& form, const QString& file) {
    form.setFileChooser([file](const QString&) { return std::optional<QString>(file); });
    QTest::mouseClick(control<QToolButton>(form, "TBFileOpen"), Qt::LeftButton);
  }
  void start(TMainForm& form) {
    QTest::mouseClick(control<QPushButton>(form, "BitBtnStart"), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return form.startEnabled(); }, 60000));
  }
  int boxCalls(ZbCall call) const {
    int n = 0;
    for (int i = 0; i < 4; ++i) n += bench->box(i)->callCount(call);
    return n;
  }
};

TEST_F(JobFormTest, RefusedJobsPowerNoSocket) {
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("jobs")));
  writeIni("[Settings]\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  for (const test::JobRefusal& c : test::WriteJobRefusals(path(QStringLiteral("jobs")))) {
    SCOPED_TRACE(c.name);
    open(*form, c.job);
    // Said at once, when the job is opened.
    for (const QString& line : c.lines) EXPECT_TRUE(lines(*form, LineColour::Red).contains(line)) << lines(*form).join('\n').toStdString();
    const bool jobRefused = c.lines.first().startsWith(QStringLiteral("ERROR! Job file"));
    EXPECT_EQ(form->job().has_value(), !jobRefused);
    // And START runs nothing.
    start(*form);
    EXPECT_TRUE(lines(*form, LineColour::Red).contains(QStringLiteral("ERROR! ROM File not loaded.")))
        << lines(*form).join('\n').toStdString();
    if (!jobRefused)
      for (const QString& line : c.lines) EXPECT_TRUE(lines(*form, LineColour::Red).contains(line));
    EXPECT_EQ(boxCalls(ZbCall::OpenEx), 0);
    EXPECT_EQ(boxCalls(ZbCall::SetDtr), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bench->box(i)->flashByte(0), 0xFF) << i;
  }
  // The table's image with a job of its own runs: the same counts see its boxes powered.
  test::WriteTestFile(path(QStringLiteral("jobs/good.kjob")), test::JobText(QStringLiteral("image.rom"), test::JobTestImage()));
  open(*form, path(QStringLiteral("jobs/good.kjob")));
  ASSERT_TRUE(form->job());
  start(*form);
  EXPECT_GT(boxCalls(ZbCall::OpenEx), 0);
  EXPECT_GT(boxCalls(ZbCall::SetDtr), 0);
  EXPECT_TRUE(bench->box(0)->passLed());
  closeAndWait(*form);
}

TEST_F(JobFormTest, AJobTakesTheOptionsAndTheSettingsKeepTheirs) {
  const QByteArray image = test::JobTestImage();
  writeFile(QStringLiteral("image.rom"), image);
  writeFile(QStringLiteral("plain.rom"), image);
  const QByteArray job = test::JobText(QStringLiteral("image.rom"), image)
                             .replace("Verify=1", "Verify=0")
                             .replace("LatencyTimer=4", "LatencyTimer=9")
                             .replace("FastVerify=0", "FastVerify=1")
                             .replace("ExpectedBoxes=0", "ExpectedBoxes=4");
  writeFile(QStringLiteral("boot.kjob"), job + "[Serial]\nAddress=0x40\nSize=4\nStart=100\nLast=200\n");
  writeIni("[Settings]\r\nProg=0\r\nVeri=1\r\nLatencyTimer=2\r\nFastVerify=0\r\nFile=" + path(QStringLiteral("plain.rom")).toUtf8() +
           "\r\n");
  auto* program = static_cast<QCheckBox*>(nullptr);
  auto* verify = static_cast<QCheckBox*>(nullptr);
  {
    auto form = makeForm();
    showAndActivate(*form);
    program = control<QCheckBox>(*form, "CheckBox1");
    verify = control<QCheckBox>(*form, "CheckBox2");
    ASSERT_FALSE(program->isChecked());
    open(*form, path(QStringLiteral("boot.kjob")));
    ASSERT_TRUE(form->job());
    EXPECT_TRUE(program->isChecked());
    EXPECT_FALSE(verify->isChecked());
    EXPECT_FALSE(program->isEnabled());
    EXPECT_FALSE(verify->isEnabled());
    EXPECT_EQ(control<QLabel>(*form, "Label1")->text(),
              QStringLiteral("Job \"Boot A7\" rev. C - SII - ROM File: \"image.rom\" - 300 Bytes."));
    EXPECT_TRUE(lines(*form).contains(QStringLiteral("Job \"Boot A7\" revision \"C\" (boot.kjob): image \"image.rom\".")));
    EXPECT_EQ(form->run().latencyTimer(), 9);
    EXPECT_TRUE(form->run().fastVerify());
    ASSERT_TRUE(form->run().serialFieldView());

    start(*form);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(bench->box(i)->passLed()) << i;
    EXPECT_FALSE(program->isEnabled());  // still the job's after the run
    EXPECT_TRUE(lines(*form).contains(QStringLiteral("KESTO: 0 - Serial number 100."))) << lines(*form).join('\n').toStdString();
    closeAndWait(*form);
  }
  // The settings keep their own phases and options, and remember the job.
  const AppSettings saved = AppSettings::Load(iniPath());
  EXPECT_FALSE(saved.Prog);
  EXPECT_TRUE(saved.Veri);
  EXPECT_EQ(saved.LatencyTimer, 2);
  EXPECT_FALSE(saved.FastVerify);
  EXPECT_EQ(saved.File, path(QStringLiteral("boot.kjob")));

  // The next start opens the job again; a .rom opened leaves it.
  auto form = makeForm();
  showAndActivate(*form);
  program = control<QCheckBox>(*form, "CheckBox1");
  verify = control<QCheckBox>(*form, "CheckBox2");
  ASSERT_TRUE(form->job());
  EXPECT_EQ(form->romFileName(), path(QStringLiteral("image.rom")));
  EXPECT_FALSE(program->isEnabled());
  EXPECT_EQ(form->run().latencyTimer(), 9);
  open(*form, path(QStringLiteral("plain.rom")));
  EXPECT_FALSE(form->job());
  EXPECT_FALSE(program->isChecked());
  EXPECT_TRUE(verify->isChecked());
  EXPECT_TRUE(program->isEnabled());
  EXPECT_EQ(form->run().latencyTimer(), 2);
  EXPECT_FALSE(form->run().fastVerify());
  EXPECT_FALSE(form->run().serialFieldView());
  EXPECT_EQ(control<QLabel>(*form, "Label1")->text(), QStringLiteral("SII - ROM File: \"plain.rom\" - 300 Bytes."));
  closeAndWait(*form);
  EXPECT_EQ(AppSettings::Load(iniPath()).File, path(QStringLiteral("plain.rom")));
}

// The window's mode is its settings': a job for the other mode is refused, said at once.
TEST_F(JobFormTest, AJobForTheOtherModeIsRefused) {
  const QByteArray image = test::JobTestImage();
  writeFile(QStringLiteral("image.rom"), image);
  writeFile(QStringLiteral("own.kjob"), test::JobText(QStringLiteral("image.rom"), image).replace("IndependentBoxes=0", "IndependentBoxes=1"));
  writeIni("[Settings]\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  open(*form, path(QStringLiteral("own.kjob")));
  EXPECT_FALSE(form->job());
  EXPECT_TRUE(lines(*form, LineColour::Red)
                  .contains(QStringLiteral("ERROR! Job file \"own.kjob\" - [Run] IndependentBoxes=1: this window runs every box "
                                           "together ([Settings] IndependentBoxes=0).")))
      << lines(*form).join('\n').toStdString();
  start(*form);
  EXPECT_EQ(boxCalls(ZbCall::OpenEx), 0);
  closeAndWait(*form);
}

// A job with a quantity in the window: each START says what is left before any box is
// powered, and one that needs more chips than are left is refused in red with no socket
// powered; a .rom opened leaves the job and its quantity.
TEST_F(JobFormTest, AJobsQuantityIsCountedAtEachStartAndAStartThatWouldExceedItIsRefused) {
  const QByteArray image = test::JobTestImage();
  writeFile(QStringLiteral("image.rom"), image);
  writeFile(QStringLiteral("q.kjob"), test::JobText(QStringLiteral("image.rom"), image).replace("[Run]", "Quantity=6\n[Run]"));
  writeIni("[Settings]\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  open(*form, path(QStringLiteral("q.kjob")));
  ASSERT_TRUE(form->job());
  start(*form);
  EXPECT_TRUE(lines(*form, LineColour::Navy).contains(QStringLiteral("Job Boot A7 revision C: 6 of 6 chips left.")))
      << lines(*form).join('\n').toStdString();
  EXPECT_EQ(form->run().PassCount, 4);
  const int powered = boxCalls(ZbCall::SetDtr);
  start(*form);
  EXPECT_TRUE(lines(*form, LineColour::Red)
                  .contains(QStringLiteral("ERROR! Job Boot A7 revision C: 2 of 6 chips left, this start needs 4. No chip was written.")))
      << lines(*form).join('\n').toStdString();
  EXPECT_EQ(boxCalls(ZbCall::SetDtr), powered);
  EXPECT_EQ(form->run().PassCount, 4);

  // A .rom: no job, no quantity.
  open(*form, path(QStringLiteral("image.rom")));
  ASSERT_FALSE(form->job());
  start(*form);
  EXPECT_EQ(form->run().PassCount, 8);
  EXPECT_TRUE(lines(*form).filter(QStringLiteral("chips left")).isEmpty()) << lines(*form).join('\n').toStdString();
  closeAndWait(*form);
}

}  // namespace
}  // namespace kesto
