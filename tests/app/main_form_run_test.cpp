// The window driving real runs on the simulated bench (instant timing): START counts the
// yield that the close then writes, and a close during a run stops it and keeps the counts
// as they were.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "base/app_settings.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace kesto {
namespace {

using test::PumpUntil;

constexpr int kBoxes = 4;

class MainFormRunTest : public test::FormTest {
 protected:
  SimBridge* bench = nullptr;  // owned by the window

  // A 130-byte second-generation image, remembered in the settings with `extra` lines.
  void writeSettings(const QByteArray& extra, bool withImage = true) {
    QByteArray image;
    for (int i = 0; i < 130; ++i) image.append(static_cast<char>(i));
    writeFile(QStringLiteral("small.rom"), image);
    writeIni("[Settings]\r\n" +
             (withImage ? "File=" + path(QStringLiteral("small.rom")).toUtf8() + "\r\n" : QByteArray()) + extra);
  }

  std::unique_ptr<TMainForm> makeForm() {
    QStringList errors;
    auto sim = SimBridge::fromFile(QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini"), &errors);
    EXPECT_TRUE(sim) << errors.join(QLatin1Char('\n')).toStdString();
    bench = sim.get();
    return makeFormWith(std::move(sim), iniPath(), {}, QStringLiteral("four-snx2.ini"));
  }
};

TEST_F(MainFormRunTest, StartCountsTheYieldAndTheCloseWritesIt) {
  writeSettings("PassCount=2\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  ASSERT_TRUE(form->startEnabled());

  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }));

  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("6"));
  EXPECT_EQ(control<QLabel>(*form, "Label6")->text(), QStringLiteral("0"));
  EXPECT_EQ(form->statusPanel(1), QStringLiteral("Pass: 6"));
  for (int i = 0; i < kBoxes; ++i) {
    EXPECT_TRUE(bench->box(i)->passLed()) << i;
    EXPECT_EQ(bench->box(i)->flashByte(0), 1) << i;  // second generation: byte pairs swapped
    EXPECT_EQ(bench->box(i)->flashByte(1), 0) << i;
  }

  closeAndWait(*form);
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 6);
}

TEST_F(MainFormRunTest, EnterPressesTheFocusedButtonElseStart) {
  writeSettings("PassCount=2\r\n");
  auto form = makeForm();
  showAndActivate(*form);

  // On the "Reset" button, Enter resets and starts nothing.
  auto* reset = control<QPushButton>(*form, "Button1");
  reset->setFocus();
  QTest::keyClick(reset, Qt::Key_Return);
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("0"));
  EXPECT_TRUE(form->startEnabled());
  EXPECT_EQ(bench->box(0)->blocksWritten(), 0);

  // On a check box, Enter presses START, the window's default button.
  auto* program = control<QCheckBox>(*form, "CheckBox1");
  program->setFocus();
  QTest::keyClick(program, Qt::Key_Enter);
  ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }));
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("4"));
  EXPECT_TRUE(program->isChecked());
}

TEST_F(MainFormRunTest, CloseDuringARunStopsItAndKeepsTheOldCounts) {
  writeSettings("PassCount=3\r\nFailCount=1\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  ASSERT_FALSE(form->startEnabled());  // the workers' reports wait for the window

  form->close();
  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
  EXPECT_FALSE(form->run().workersRunning());
  for (int i = 0; i < kBoxes; ++i) {
    EXPECT_EQ(bench->box(i)->handle(), 0u) << i;
    EXPECT_FALSE(bench->box(i)->powered()) << i;
    EXPECT_FALSE(bench->box(i)->passLed()) << i;
  }
  const AppSettings saved = AppSettings::Load(iniPath());
  EXPECT_EQ(saved.PassCount, 3);
  EXPECT_EQ(saved.FailCount, 1);
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("3"));
}

}  // namespace
}  // namespace kesto
