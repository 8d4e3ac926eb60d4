// The window with boxes that run on their own ([Settings] IndependentBoxes=1) on the
// simulated bench: the title names the mode, a tile per box shows its state, "Read 'PROGRAM'
// buttons" arms the boxes, each press is a run of its own box in the station database, the
// options the runs read are greyed while any box runs (START and Exit are not), and closing
// the window cuts the box runs in progress short.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "records/station_db.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"
#include "sim/sim_box.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kesto {
namespace {

using test::PumpUntil;
using BoxPhase = ProgrammingRun::BoxPhase;

class IndependentForm : public test::FormTest {
 protected:
  SimBridge* bench = nullptr;  // owned by the window

  // Three boxes on a wire-timed bench; box 2's chip programs a block in 2.5 s, so its write of
  // the image lasts over a minute, each acknowledgement well within the worker's 3 s: it is
  // still writing when a test closes the window, however slow the machine is.
  std::unique_ptr<TMainForm> makeForm(const QByteArray& settings) {
    QByteArray image;
    for (int i = 0; i < 4096; ++i) image.append(static_cast<char>(i * 7));
    writeFile(QStringLiteral("small.rom"), image);
    writeIni("[Settings]\r\nFile=" + path(QStringLiteral("small.rom")).toUtf8() + "\r\n" + settings);
    QByteArray text = "[Bench]\nTiming=wire\nLibraryVersion=0x30118\n";
    for (int i = 0; i < 3; ++i) {
      text += QStringLiteral("[Device%1]\nType=5\nDescription=KESTO-1A\nLocationId=0x%2\nChip=SNX2\n")
                  .arg(i)
                  .arg(0x1011 + i, 0, 16)
                  .toUtf8();
      if (i == 2) text += "ProgramTimeUs=2500000\n";
    }
    QStringList errors;
    auto sim = SimBridge::fromText(text, &errors, dir.path());
    EXPECT_TRUE(sim) << errors.join(QLatin1Char('\n')).toStdString();
    bench = sim.get();
    return makeFormWith(std::move(sim), iniPath(), {}, QStringLiteral("three.ini"));
  }

  // Presses box i's button until its run has started, then lets it go.
  void press(TMainForm& form, int i) {
    bench->box(i)->pressButton();
    ASSERT_TRUE(PumpUntil([&] { return form.run().boxRunning(i) || form.run().boxState(i).phase == BoxPhase::Passed; }));
    bench->box(i)->releaseButton();
  }

  std::vector<RunRow> runs() {
    std::vector<RunRow> out;
    StationDb db(form_->recorder().config().databasePath);
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    QSqlQuery q(db.database());
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT run_id FROM runs")));
    QStringList ids;
    while (q.next()) ids << q.value(0).toString();
    for (const QString& id : ids)
      if (std::optional<RunRow> r = db.loadRun(id)) out.push_back(*r);
    return out;
  }

  // The colour a tile is drawn with, inside its frame at its right end (past its text).
  static QColor tileColour(TMainForm& form, int slot) {
    auto* tile = form.findChild<QLabel*>(QStringLiteral("BoxTile%1").arg(slot));
    EXPECT_NE(tile, nullptr);
    if (!tile) return {};
    const QImage shot = tile->grab().toImage();
    return shot.pixelColor(shot.width() - 4, shot.height() / 2);
  }

  std::unique_ptr<TMainForm> form_;
};

TEST_F(IndependentForm, TheModeShowsInTheTitleAndATilePerBox) {
  const struct {
    const char* name;
    QByteArray settings;
    bool independent;
  } cases[] = {
      {"gang", "IndependentBoxes=0\r\n", false},
      {"independent", "IndependentBoxes=1\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = makeForm(c.settings);
    showAndActivate(*form);
    EXPECT_EQ(form->windowTitle().endsWith(QLatin1String(kIndependentTitlePart)), c.independent) << form->windowTitle().toStdString();
    EXPECT_EQ(form->independentBoxes(), c.independent);
    auto* tiles = control<QFrame>(*form, "BoxTiles");
    auto* log = control<QTextEdit>(*form, "RichEdit1");
    EXPECT_EQ(tiles->isVisible(), c.independent);
    // The tiles and the log share the log's place: neither covers the other, and both stay
    // inside the window.
    if (c.independent) {
      EXPECT_EQ(tiles->geometry().bottom() + 1, log->geometry().top());
      EXPECT_TRUE(form->rect().contains(tiles->geometry()));
      for (int i = 0; i < 10; ++i) {
        auto* tile = tiles->findChild<QLabel*>(QStringLiteral("BoxTile%1").arg(i));
        ASSERT_NE(tile, nullptr);
        EXPECT_TRUE(tiles->rect().contains(tile->geometry())) << i;
        // Room for the longest texts a tile shows.
        for (const QString& text : {TMainForm::BoxStateText(i, {BoxPhase::Verifying, 100, false}),
                                    TMainForm::BoxStateText(i, {BoxPhase::Identifying, 0, false})})
          EXPECT_LE(tile->fontMetrics().horizontalAdvance(text) + tile->indent() + 2 * tile->frameWidth(), tile->width())
              << text.toStdString();
      }
      EXPECT_EQ(form->boxTileText(0), QStringLiteral("0: absent"));
      EXPECT_FALSE(form->boxTileEnabled(0));
    } else {
      EXPECT_EQ(log->geometry().top(), tiles->geometry().top());
      EXPECT_EQ(form->boxTileText(0), QString());
    }
    closeAndWait(*form);
  }
}

TEST_F(IndependentForm, EveryStateHasItsWords) {
  const struct {
    BoxPhase phase;
    int percent;
    const char* text;
  } cases[] = {
      {BoxPhase::Absent, 0, "7: absent"},          {BoxPhase::Idle, 0, "7: idle"},
      {BoxPhase::Identifying, 0, "7: identifying"}, {BoxPhase::Writing, 42, "7: writing 42 %"},
      {BoxPhase::Verifying, 100, "7: verifying 100 %"}, {BoxPhase::Verifying, 130, "7: verifying 100 %"},
      {BoxPhase::Passed, 0, "7: passed"},           {BoxPhase::Failed, 0, "7: failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TMainForm::BoxStateText(7, {c.phase, c.percent, false}), QString::fromLatin1(c.text));
}

// Armed by the option; box 0 pressed and passed, box 2 pressed and left writing: the tiles say
// so, the options the runs read are greyed while box 2 runs, START and Exit are not; START
// starts box 1, the idle one. Closing the window then cuts box 2's run short: three runs of
// one box each, box 2's interrupted.
TEST_F(IndependentForm, EachPressIsARunOfItsBoxAndTheCloseCutsTheRestShort) {
  form_ = makeForm("IndependentBoxes=1\r\nAuto=0\r\n");
  TMainForm& form = *form_;
  showAndActivate(form);
  auto* option = control<QCheckBox>(form, "CheckBox7");
  QTest::mouseClick(option, Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] {
    for (int i = 0; i < 3; ++i)
      if (!form.run().boxState(i).armed) return false;
    return true;
  }));
  EXPECT_EQ(form.boxTileText(0), QStringLiteral("0: idle"));
  EXPECT_TRUE(form.boxTileEnabled(0));
  EXPECT_EQ(form.boxTileText(3), QStringLiteral("3: absent"));
  EXPECT_FALSE(form.boxTileEnabled(3));

  press(form, 0);
  ASSERT_TRUE(PumpUntil([&] { return form.run().boxState(0).phase == BoxPhase::Passed; }));
  EXPECT_EQ(form.boxTileText(0), QStringLiteral("0: passed"));
  EXPECT_EQ(tileColour(form, 0), QColor(200, 255, 200));  // green at a glance
  EXPECT_TRUE(bench->box(0)->passLed());

  press(form, 2);
  ASSERT_TRUE(PumpUntil([&] { return form.run().boxState(2).phase == BoxPhase::Writing; }));
  EXPECT_TRUE(form.boxTileText(2).startsWith(QLatin1String("2: writing "))) << form.boxTileText(2).toStdString();
  EXPECT_EQ(tileColour(form, 2), QColor(255, 255, 200));
  EXPECT_EQ(form.boxTileText(1), QStringLiteral("1: idle"));
  for (const char* name : {"CheckBox1", "CheckBox2", "Button1"})
    EXPECT_FALSE(control<QWidget>(form, name)->isEnabled()) << name;
  EXPECT_FALSE(control<QToolButton>(form, "TBFileOpen")->isEnabled());
  EXPECT_TRUE(control<QPushButton>(form, "BitBtnStart")->isEnabled());
  EXPECT_TRUE(control<QToolButton>(form, "TBExit")->isEnabled());
  EXPECT_TRUE(option->isEnabled());

  // START: the boxes that do not run (box 0 again, box 1) start; box 2 runs on.
  QTest::mouseClick(control<QPushButton>(form, "BitBtnStart"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] {
    return form.run().boxState(1).phase == BoxPhase::Passed && !form.run().boxRunning(0) && !form.run().boxRunning(1);
  }));
  EXPECT_TRUE(form.run().boxRunning(2));
  EXPECT_EQ(form.boxTileText(1), QStringLiteral("1: passed"));

  closeAndWait(form);
  const std::vector<RunRow> rows = runs();
  ASSERT_EQ(rows.size(), 4U);
  std::map<int, QStringList> bySlot;  // each box's runs: "run end/verdict"
  std::set<QString> ids;
  for (const RunRow& r : rows) {
    EXPECT_EQ(r.frontEnd, QStringLiteral("window"));
    EXPECT_EQ(r.mode, QStringLiteral("independent"));
    ids.insert(r.runId);
    ASSERT_EQ(r.boxes.size(), 1U) << r.runEnd.toStdString();
    bySlot[r.boxes.front().slot] << r.runEnd + QLatin1Char('/') + r.boxes.front().verdict;
  }
  EXPECT_EQ(ids.size(), 4U);
  EXPECT_EQ(bySlot[0], QStringList({QStringLiteral("results/pass"), QStringLiteral("results/pass")}));
  EXPECT_EQ(bySlot[1], QStringList{QStringLiteral("results/pass")});
  EXPECT_EQ(bySlot[2], QStringList{QStringLiteral("interrupted/interrupted")});
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 3);
  EXPECT_FALSE(bench->box(2)->powered()) << "the close switched its socket off";
}

// Once no box runs, the options come back.
TEST_F(IndependentForm, TheOptionsComeBackWhenNoBoxRuns) {
  form_ = makeForm("IndependentBoxes=1\r\nAuto=1\r\n");
  TMainForm& form = *form_;
  showAndActivate(form);
  ASSERT_TRUE(PumpUntil([&] { return form.run().boxState(0).armed; }));
  press(form, 0);
  ASSERT_TRUE(PumpUntil([&] { return form.run().boxState(0).phase == BoxPhase::Passed && !form.run().anyBoxRunning(); }));
  for (const char* name : {"CheckBox1", "CheckBox2", "Button1", "TBFileOpen", "OperatorEdit", "WorkOrderEdit"})
    EXPECT_TRUE(control<QWidget>(form, name)->isEnabled()) << name;
  closeAndWait(form);
  EXPECT_EQ(runs().size(), 1U);
}

}  // namespace
}  // namespace kesto
