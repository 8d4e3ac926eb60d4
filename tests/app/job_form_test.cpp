// The window's jobs: "Open File" on a job file shows the job, greys the phases it fixes and
// gives its options to the run; the settings keep their own values and remember the job;
// a .rom opened leaves it; and every job of the shared table is refused before any box is
// powered.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "records/station_db.h"
#include "base/app_settings.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"
#include "sim/sim_box.h"
#include "support/job_refusals.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSqlQuery>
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
  const QString records = form->recorder().config().databasePath;
  const QString window = QStringLiteral("window");
  for (const test::JobRefusal& c : test::WriteJobRefusals(path(QStringLiteral("jobs")))) {
    SCOPED_TRACE(c.name);
    const std::size_t auditBefore = test::AuditRowCount(records);
    open(*form, c.job);
    // The audit trail holds the refusal with its reason, at the open and again at START.
    std::vector<AuditRow> refused = test::AuditRowsOf(records, QStringLiteral("job refused"), window, auditBefore);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].to.contains(c.lines.first())) << refused[0].to.toStdString();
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
    refused = test::AuditRowsOf(records, QStringLiteral("job refused"), window, auditBefore);
    EXPECT_EQ(refused.size(), jobRefused ? 1u : 2u);  // a job's image is refused at each START
  }
  // The table's image with a job of its own runs: the same counts see its boxes powered.
  const std::size_t auditBefore = test::AuditRowCount(records);
  test::WriteTestFile(path(QStringLiteral("jobs/good.kjob")), test::JobText(QStringLiteral("image.rom"), test::JobTestImage()));
  open(*form, path(QStringLiteral("jobs/good.kjob")));
  ASSERT_TRUE(form->job());
  const std::vector<AuditRow> loaded = test::AuditRowsOf(records, QStringLiteral("job loaded"), window, auditBefore);
  ASSERT_EQ(loaded.size(), 1u);
  QFile jobFile(path(QStringLiteral("jobs/good.kjob")));
  ASSERT_TRUE(jobFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(loaded[0].to, QStringLiteral("\"Boot A7\" revision \"C\", %1 (SHA-256 %2)")
                              .arg(QDir::toNativeSeparators(jobFile.fileName()), test::HexSha256(jobFile.readAll())));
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
    const QString records = form->recorder().config().databasePath;
    const std::size_t auditBefore = test::AuditRowCount(records);
    open(*form, path(QStringLiteral("boot.kjob")));
    ASSERT_TRUE(form->job());
    // The audit trail has the job's image loaded, at the open.
    const std::vector<AuditRow> images =
        test::AuditRowsOf(records, QStringLiteral("image loaded"), QStringLiteral("window"), auditBefore);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].to.startsWith(QStringLiteral("image.rom (SHA-256 ") + test::HexSha256(image))) << images[0].to.toStdString();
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
    // The audit trail names the job's serial numbers, not the settings'.
    const std::vector<AuditRow> serials = test::AuditRowsOf(records, QStringLiteral("serial range changed"), QStringLiteral("window"));
    ASSERT_FALSE(serials.empty());
    EXPECT_TRUE(serials.back().to.contains(QStringLiteral("Start=100"))) << serials.back().to.toStdString();
    {
      // The run's record names the job it ran under.
      StationDb db(records);
      QString reason;
      ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
      QSqlQuery q(db.database());
      ASSERT_TRUE(q.exec(QStringLiteral("SELECT job_name, job_revision, job_sha256 FROM runs ORDER BY started_ms DESC LIMIT 1")));
      ASSERT_TRUE(q.next());
      EXPECT_EQ(q.value(0).toString(), QStringLiteral("Boot A7"));
      EXPECT_EQ(q.value(1).toString(), QStringLiteral("C"));
      EXPECT_EQ(q.value(2).toString(), test::HexSha256([&] {
        QFile f(path(QStringLiteral("boot.kjob")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
      }()));
    }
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

// Boxes that run on their own: each box run loads the job's image, so an image changed since
// the job was opened is refused at that box's start, and in the audit trail; nothing is written.
TEST_F(JobFormTest, EachBoxRunOfTheIndependentModeChecksTheJobsImage) {
  QByteArray image = test::JobTestImage();
  const QString jobHash = test::HexSha256(image);
  writeFile(QStringLiteral("image.rom"), image);
  writeFile(QStringLiteral("own.kjob"), test::JobText(QStringLiteral("image.rom"), image).replace("IndependentBoxes=0", "IndependentBoxes=1"));
  writeIni("[Settings]\r\nIndependentBoxes=1\r\nAuto=0\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  ASSERT_TRUE(form->independentBoxes());
  open(*form, path(QStringLiteral("own.kjob")));
  ASSERT_TRUE(form->job());
  QTest::mouseClick(control<QCheckBox>(*form, "CheckBox7"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] {
    for (int i = 0; i < 4; ++i)
      if (!form->run().boxState(i).armed) return false;
    return true;
  }));
  image[5] = static_cast<char>(image[5] ^ 1);
  writeFile(QStringLiteral("image.rom"), image);
  const QString records = form->recorder().config().databasePath;
  const std::size_t auditBefore = test::AuditRowCount(records);
  bench->box(0)->pressButton();
  ASSERT_TRUE(PumpUntil([&] { return !test::AuditRowsOf(records, QStringLiteral("job refused"), QStringLiteral("window"), auditBefore).empty(); },
                        30000));
  bench->box(0)->releaseButton();
  ASSERT_TRUE(PumpUntil([&] { return !form->run().anyBoxRunning(); }, 30000));
  const QString line =
      QStringLiteral("ERROR! File: \"image.rom\" - SHA-256 %1, not the expected %2.").arg(test::HexSha256(image), jobHash);
  EXPECT_TRUE(lines(*form, LineColour::Red).contains(line)) << lines(*form).join('\n').toStdString();
  const std::vector<AuditRow> refused = test::AuditRowsOf(records, QStringLiteral("job refused"), QStringLiteral("window"), auditBefore);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].to, line);
  EXPECT_EQ(bench->box(0)->blocksWritten(), 0);
  EXPECT_EQ(bench->box(0)->flashByte(0), 0xFF);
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
