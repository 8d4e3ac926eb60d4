// The bench view beside the window: it shows each box of a simulated bench as its pins,
// power and socket are, and a click on it acts on the bench as the bench file's own events
// do: PROGRAM starts a button-triggered run, pulling a box out in the middle of its write
// fails that box alone. It reads the boxes only under their locks, also while a run goes on.

#include "app/bench_view.h"
#include "app/form_fixture.h"
#include "app/main_form.h"
#include "records/station_db.h"
#include "run/programming_run.h"
#include "run/serial_numbers.h"
#include "base/app_settings.h"
#include "run/run_fixture.h"
#include "sim/sim_bridge.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kesto {
namespace {

using test::PumpUntil;

class BenchViewTest : public test::FormTest {
 protected:
  SimBridge* bench = nullptr;  // owned by the window

  // A 130-byte second-generation image (two blocks), remembered in the settings.
  void writeSettings(const QByteArray& extra) {
    QByteArray image;
    for (int i = 0; i < 130; ++i) image.append(static_cast<char>(i));
    writeFile(QStringLiteral("small.rom"), image);
    writeIni("[Settings]\r\nFile=" + path(QStringLiteral("small.rom")).toUtf8() + "\r\n" + extra);
  }

  std::unique_ptr<TMainForm> makeForm(const QByteArray& benchText) {
    QStringList errors;
    auto sim = SimBridge::fromText(benchText, &errors, dir.path());
    EXPECT_TRUE(sim) << errors.join(QLatin1Char('\n')).toStdString();
    bench = sim.get();
    return makeFormWith(std::move(sim), iniPath(), {}, path(QStringLiteral("desk.ini")));
  }

  std::unique_ptr<BenchView> makeView(TMainForm& form) {
    auto view = MakeBenchView(form.bridge(), path(QStringLiteral("desk.ini")));
    EXPECT_NE(view, nullptr);
    if (view) view->show();
    return view;
  }

  // START, and the run to its end.
  void runOnce(TMainForm& form) {
    bool finished = false;
    const auto c = QObject::connect(&form.run(), &ProgrammingRun::runFinished, [&] { finished = true; });
    QTest::mouseClick(control<QWidget>(form, "BitBtnStart"), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return finished && form.startEnabled(); }));
    QObject::disconnect(c);
  }

  // The window's controls that `frame` (a bench view's frame, on the screen) covers.
  static QStringList coveredControls(TMainForm& form, const QRect& frame) {
    QStringList covered;
    for (const char* name : {"BitBtnStart", "Label1", "Gauge1", "StatusBar1", "Panel2", "ToolBar1"}) {
      const QWidget* w = control<QWidget>(form, name);
      if (w && frame.intersects(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()))) covered << QString::fromLatin1(name);
    }
    return covered;
  }

  // The lines of the box `slot` (the box's number as the log shows it).
  static QStringList boxLines(TMainForm& form, int slot) {
    const QString tag = QStringLiteral("KESTO: %1 - ").arg(slot);
    QStringList out;
    for (const QString& l : lines(form))
      if (l.contains(tag)) out << l;
    return out;
  }
};

TEST_F(BenchViewTest, OnlyASimulatedBenchHasAViewAndItsTitleNamesTheBenchFile) {
  writeSettings({});
  auto form = makeForm(test::BenchText({"SNX2", "SNX1", "none"}, {{}, {}, "Plugged=0"}));
  auto view = makeView(*form);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->windowTitle(), QStringLiteral("KESTO-1 simulated bench - desk.ini"));
  EXPECT_TRUE(view->isWindow());
  EXPECT_FALSE(view->testAttribute(Qt::WA_QuitOnClose));  // the program ends with its window
  ASSERT_EQ(view->rowCount(), 3);
  EXPECT_EQ(view->rowTexts(0), QStringList({"0  KESTO-1A", "00001000", "SNX2", "off", "off", "0", "0"}));
  EXPECT_EQ(view->rowTexts(1), QStringList({"1  KESTO-1A", "00001010", "SNX1", "off", "off", "0", "0"}));
  EXPECT_EQ(view->rowTexts(2), QStringList({"2  KESTO-1A", "00001020", "empty", "off", "unplugged", "0", "0"}));
  EXPECT_TRUE(view->plugBox(0)->isChecked());
  EXPECT_FALSE(view->plugBox(2)->isChecked());

  test::VersionBridge other;
  other.simulated = true;  // simulated, but not a bench this program holds
  EXPECT_EQ(MakeBenchView(other, QStringLiteral("x.ini")), nullptr);
  other.simulated = false;
  EXPECT_EQ(MakeBenchView(other, QStringLiteral("x.ini")), nullptr);

  // Closing the view leaves the window and the bench as they are.
  view->close();
  EXPECT_FALSE(view->isVisible());
  EXPECT_TRUE(bench->box(0)->plugged());
}

// At the program's start: the view opens beside the window unless the option or the setting
// keeps it closed.
TEST_F(BenchViewTest, TheOptionOrTheSettingKeepsTheViewClosed) {
  struct Case {
    const char* name;
    QByteArray settings;
    bool option;
    bool opens;
  };
  const Case cases[] = {
      {"neither", "", false, true},
      {"View=1", "[Bench]\r\nView=1\r\n", false, true},
      {"View=0", "[Bench]\r\nView=0\r\n", false, false},
      {"--no-bench-view", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(c.settings);
    auto form = makeForm(test::BenchText({"SNX2"}));
    form->show();
    const auto view = OpenBenchView(form->bridge(), QStringLiteral("desk.ini"), form->settings(), c.option, *form);
    EXPECT_EQ(view != nullptr, c.opens);
    if (!view) continue;
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(coveredControls(*form, view->frameGeometry()), QStringList());
  }
}

// The bench file's name and its boxes' descriptions are shown as they are, never as markup.
TEST_F(BenchViewTest, TheBenchsOwnTextsAreShownAsTheyAre) {
  writeSettings({});
  QByteArray text = test::BenchText({"SNX2", "SNX2"});
  text.replace("Description=KESTO-1A\nLocationId=0x1000", "Description=<img src=\"x.png\"><b>Box</b>\nLocationId=0x1000");
  auto form = makeForm(text);
  const QString benchName = QStringLiteral("<i>desk <font size=7>1.ini");
  auto view = MakeBenchView(form->bridge(), path(benchName));
  ASSERT_NE(view, nullptr);
  view->show();
  const test::LabelTexts labels =
      test::LabelsOf(*view, {QStringLiteral("<img"), QStringLiteral("<i>"), QStringLiteral("<font")});
  EXPECT_EQ(labels.markupTaken, QStringList());
  EXPECT_TRUE(labels.shown.contains(QStringLiteral("0  <img src=\"x.png\"><b>Box</b>"))) << labels.shown.join(" | ").toStdString();
  EXPECT_TRUE(labels.shown.contains(QStringLiteral("1  KESTO-1A")));
  EXPECT_TRUE(std::any_of(labels.shown.begin(), labels.shown.end(),
                          [&](const QString& s) { return s.startsWith(benchName + QStringLiteral(" (instant timing)")); }))
      << labels.shown.join(" | ").toStdString();
  EXPECT_EQ(view->windowTitle(), QStringLiteral("KESTO-1 simulated bench - ") + benchName);
}

// Where the view goes, in order: right of the window, else left of it, else below, else
// above, the first of these where it fits whole on the screen clear of the window; where none
// does, over the area it may cover, as far right as the screen allows. A 1600x1000 screen,
// a view of 400x300.
TEST(BenchViewPlace, RightThenLeftThenBelowThenAboveThenOverTheLog) {
  const QRect screen(0, 0, 1600, 1000);
  const QSize view(400, 300);
  const struct {
    const char* what;
    QRect main;
    QRect mayCover;
    QRect expected;
  } cases[] = {
      {"room on both sides: right", QRect(500, 300, 600, 400), QRect(), QRect(1112, 300, 400, 300)},
      {"room on the left only: left", QRect(1000, 300, 600, 400), QRect(), QRect(588, 300, 400, 300)},
      {"no room beside, room below and above: below", QRect(100, 300, 1400, 300), QRect(), QRect(100, 612, 400, 300)},
      {"room above only: above", QRect(100, 650, 1400, 300), QRect(), QRect(100, 338, 400, 300)},
      {"no room around it: over the log, at the screen's right", QRect(100, 50, 1400, 900), QRect(900, 100, 600, 700),
       QRect(1200, 100, 400, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QRect placed = PlaceBenchView(view, c.main, c.mayCover, screen);
    EXPECT_EQ(placed, c.expected) << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
  }
}

// On every screen from 1024x768 up, with 1 to 10 boxes, the view covers none of START, the
// ROM line, the gauge, the status bar, the options on the left or the tool bar: beside the
// window where it fits whole, else over the message log, scrolled if it must.
TEST_F(BenchViewTest, TheViewNeverCoversTheWindowsControls) {
  const QSize screens[] = {{1024, 768}, {1280, 1024}, {1366, 768}, {1920, 1080}};
  const int boxCounts[] = {1, 4, 6, 10};
  const QPoint windowPlaces[] = {{0, 0}, {120, 60}};
  for (const int boxes : boxCounts) {
    writeSettings({});
    std::vector<const char*> chips(static_cast<std::size_t>(boxes), "SNX2");
    auto form = makeForm(test::BenchText(chips));
    form->show();
    auto view = MakeBenchView(form->bridge(), QStringLiteral("desk.ini"));
    ASSERT_NE(view, nullptr);
    const QSize whole = view->sizeHint();
    for (const QSize& screenSize : screens) {
      for (const QPoint& place : windowPlaces) {
        SCOPED_TRACE(testing::Message() << boxes << " boxes on " << screenSize.width() << "x" << screenSize.height()
                                        << ", window at " << place.x() << "," << place.y());
        form->move(place);
        const QRect screen(QPoint(0, 0), screenSize);
        const QRect frame = view->placeBeside(*form, form->benchViewMayCover(), screen);
        EXPECT_EQ(coveredControls(*form, frame), QStringList());
        EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        // Big enough to work with: the header and a few boxes, or all of them.
        EXPECT_GE(frame.height(), std::min(whole.height(), 250));
        EXPECT_GE(frame.width(), std::min(whole.width(), 500));
        EXPECT_EQ(view->pos(), frame.topLeft());
      }
    }
  }
}

// The window and the view together, on the screens of the line's stations, with 1 to 10
// boxes, at a first start (no position saved: the two are centred together) and at positions
// the settings file saved: the view never lies over the message log or START, both lie whole
// on the screen, the window keeps its size (moved only where the view has no room beside it
// where it is), and the view shows every one of its columns, none behind its scroll bar.
TEST_F(BenchViewTest, TheWindowAndTheViewLieApartOnEveryScreen) {
  const QSize screens[] = {{1024, 768}, {1280, 1024}, {1366, 768}, {1600, 900}, {1920, 1080}};
  const int boxCounts[] = {1, 4, 10};
  struct Start {
    const char* what;
    bool saved;
    bool atRight;  // saved at the screen's right edge, else at (20, 20)
  };
  const Start starts[] = {{"first start", false, false}, {"saved at 20,20", true, false}, {"saved at the right", true, true}};
  for (const int boxes : boxCounts) {
    for (const QSize& screenSize : screens) {
      for (const Start& start : starts) {
        SCOPED_TRACE(testing::Message() << boxes << " boxes on " << screenSize.width() << "x" << screenSize.height()
                                        << ", " << start.what);
        const QRect screen(QPoint(0, 0), screenSize);
        const QPoint saved = start.atRight ? QPoint(screenSize.width() - 694 - 10, 30) : QPoint(20, 20);
        writeSettings(start.saved ? QStringLiteral("[Window]\r\nTop=%1\r\nLeft=%2\r\n").arg(saved.y()).arg(saved.x()).toUtf8()
                                  : QByteArray());
        std::vector<const char*> chips(static_cast<std::size_t>(boxes), "SNX2");
        auto form = makeForm(test::BenchText(chips));
        form->show();
        EXPECT_EQ(form->positionSaved(), start.saved);
        const QSize formSize = form->frameGeometry().size();
        auto view = MakeBenchView(form->bridge(), QStringLiteral("desk.ini"));
        ASSERT_NE(view, nullptr);
        const QSize full = view->wantedFrame(*form, false);
        const StationPlace place = view->placeStation(*form, form->positionSaved(), form->benchViewMayCover(), screen);
        view->show();
        view->layout()->activate();
        ProcessEventsUpTo(0);
        const QRect frame = view->frameGeometry();
        EXPECT_EQ(frame, place.view);
        const QRect log = form->benchViewMayCover();
        // 1024x768 leaves no room beside the window even for the compact view of one box (188
        // pixels below it, 318 beside it): the view lies over the message log's right part,
        // over no other control.
        const bool noRoom = screenSize == QSize(1024, 768);
        EXPECT_EQ(place.overMain, noRoom);
        EXPECT_TRUE(view->compact() || !place.overMain);
        EXPECT_EQ(coveredControls(*form, frame), QStringList());
        // Every column the view shows lies inside the area that shows the boxes: none behind
        // the scroll bar, none cut off,
        const QWidget* viewport = view->boxesArea()->viewport();
        for (const QWidget* w : view->boxesArea()->widget()->findChildren<QWidget*>()) {
          if (!w->isVisibleTo(view.get()) || w->parentWidget() != view->boxesArea()->widget()) continue;
          const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
          EXPECT_LE(r.right(), viewport->width() - 1) << w->metaObject()->className() << " " << w->objectName().toStdString();
          // and none squeezed below the width its text needs
          EXPECT_GE(w->width(), w->minimumSizeHint().width()) << w->metaObject()->className() << " " << w->objectName().toStdString();
        }
        EXPECT_EQ(view->boxesArea()->horizontalScrollBar()->maximum(), 0);
        if (noRoom) continue;
        const QWidget* startButton = control<QWidget>(*form, "BitBtnStart");
        const QRect startRect(startButton->mapToGlobal(QPoint(0, 0)), startButton->size());
        EXPECT_FALSE(frame.intersects(log)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_FALSE(frame.intersects(startRect));
        EXPECT_FALSE(frame.intersects(form->frameGeometry()));
        EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_TRUE(screen.contains(form->frameGeometry()));
        EXPECT_EQ(form->frameGeometry().size(), formSize);
        // A saved place the view fits beside is kept.
        const QRect savedFrame(saved, formSize);
        const bool roomBeside = savedFrame.left() - 12 - full.width() >= 0 ||
                                savedFrame.right() + 12 + full.width() < screen.width() ||
                                savedFrame.bottom() + 12 + full.height() < screen.height();
        if (start.saved && roomBeside) {
          EXPECT_EQ(form->pos(), saved);
        }
        if (!view->compact()) {
          EXPECT_EQ(full, frame.size());
        }
      }
    }
  }
}

// The button is held while the mouse holds it, and a short click holds it for
// kProgramClickHoldMs of the program's clock, which the test moves by hand.
TEST_F(BenchViewTest, ProgramIsHeldWhileTheMouseHoldsItAndAShortClickHoldsItLongEnough) {
  test::TestClock clock(0);
  clock.freezeAt(50000);
  ScopedTickSource ticks(&clock);
  writeSettings({});
  auto form = makeForm(test::BenchText({"SNX2", "SNX2"}));
  auto view = makeView(*form);
  SimBox& box = *bench->box(1);

  // Held: pressed from the press to the release, let go at once after a long hold.
  QTest::mousePress(view->programButton(1), Qt::LeftButton);
  EXPECT_TRUE(box.buttonPressed());
  EXPECT_FALSE(bench->box(0)->buttonPressed());
  clock.freezeAt(50000 + 2000);
  view->refresh();
  EXPECT_TRUE(box.buttonPressed());
  QTest::mouseRelease(view->programButton(1), Qt::LeftButton);
  EXPECT_FALSE(box.buttonPressed());

  // A short click: held until kProgramClickHoldMs after its press, whatever the refreshes.
  clock.freezeAt(60000);
  QTest::mouseClick(view->programButton(1), Qt::LeftButton);
  EXPECT_TRUE(box.buttonPressed());
  view->refresh();
  EXPECT_TRUE(view->programButton(1)->isDown());  // shown held
  clock.freezeAt(60000 + kProgramClickHoldMs - 1);
  view->refresh();
  EXPECT_TRUE(box.buttonPressed());
  clock.freezeAt(60000 + kProgramClickHoldMs);
  view->refresh();
  EXPECT_FALSE(box.buttonPressed());
  EXPECT_FALSE(view->programButton(1)->isDown());

  // A bench-file press shows the button held, too.
  box.pressButton();
  view->refresh();
  EXPECT_TRUE(view->programButton(1)->isDown());
  box.releaseButton();
}

// The watch is on; a click on box 2's PROGRAM is what the watch sees, and every box runs.
// The program's clock stands until the watch has seen the press, so a loaded machine cannot
// let the click's hold run out first.
TEST_F(BenchViewTest, AClickOnProgramStartsAButtonTriggeredRun) {
  test::TestClock clock(0);
  clock.freezeAt(100000);
  ScopedTickSource ticks(&clock);
  writeSettings("Auto=1\r\n");
  auto form = makeForm(test::BenchText({"SNX2", "SNX2", "SNX2", "SNX2"}));
  auto view = makeView(*form);
  showAndActivate(*form);
  ASSERT_TRUE(PumpUntil([&] { return lines(*form).contains(QStringLiteral("KESTO: 3 - Waiting for button.")); }));

  int runs = 0;
  QObject::connect(&form->run(), &ProgrammingRun::runFinished, [&] { ++runs; });
  bool seen = false;
  auto* memo = control<QTextEdit>(*form, "RichEdit1");
  QObject::connect(memo->document(), &QTextDocument::contentsChanged, [&] {
    if (seen || !memo->document()->lastBlock().text().endsWith(QStringLiteral(" - Button pressed."))) return;
    seen = true;
    EXPECT_TRUE(bench->box(2)->buttonPressed());  // still held by the click
    clock.setRate(1);
  });
  QTest::mouseClick(view->programButton(2), Qt::LeftButton);

  // The run, and the watch back on once the click's hold has ended (a second run while it
  // lasted is what a held button does).
  ASSERT_TRUE(PumpUntil([&] {
    return runs >= 1 && form->startEnabled() && !bench->box(2)->buttonPressed() &&
           lines(*form).last() == QStringLiteral("KESTO: 3 - Waiting for button.");
  }));
  EXPECT_TRUE(seen);
  view->refresh();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(bench->box(i)->passLed()) << i;
    EXPECT_EQ(bench->box(i)->flashByte(0), 1) << i;
    EXPECT_TRUE(view->passLed(i)->lit()) << i;
    EXPECT_FALSE(view->failLed(i)->lit()) << i;
  }
  closeAndWait(*form);
}

// A box pulled out with the view while it waits for a block's acknowledgement fails alone,
// and exactly as a box that the bench file unplugs at that block.
TEST_F(BenchViewTest, UnpluggedDuringItsWriteABoxFailsAloneAsTheBenchFileWouldFailIt) {
  struct Run {
    QStringList box1Lines;
  };
  const auto run = [&](const QByteArray& box1, bool byClick) {
    Run out;
    writeSettings("PassCount=0\r\nFailCount=0\r\n");
    auto form = makeForm(test::BenchText({"SNX2", "SNX2", "SNX2"}, {{}, box1}));
    auto view = makeView(*form);
    showAndActivate(*form);
    int unplugged = -1;  // blocks box 1 had written when it was pulled out
    if (byClick) {
      QObject::connect(&form->run(), &ProgrammingRun::slotProgress, form.get(), [&](int slot, int) {
        if (slot != 1 || unplugged >= 0) return;
        unplugged = bench->box(1)->blocksWritten();
        // Box 1 waits for the acknowledgement of its second block, which never comes.
        QTest::mouseClick(view->plugBox(1), Qt::LeftButton);
      });
    }
    runOnce(*form);
    if (byClick) {
      EXPECT_EQ(unplugged, 1);
      EXPECT_FALSE(view->plugBox(1)->isChecked());
      EXPECT_EQ(view->rowTexts(1).at(4), QStringLiteral("unplugged"));
    }
    EXPECT_FALSE(bench->box(1)->plugged());
    view->refresh();
    for (int i : {0, 2}) {
      EXPECT_TRUE(bench->box(i)->passLed()) << i;
      EXPECT_TRUE(view->passLed(i)->lit()) << i;
      EXPECT_TRUE(boxLines(*form, i).filter(QStringLiteral("ERROR")).isEmpty()) << i;
    }
    out.box1Lines = boxLines(*form, 1);
    closeAndWait(*form);
    return out;
  };
  const Run byBenchFile = run("UnplugAfterWrites=1", false);
  const Run byClick = run("NoWriteAckFromBlock=1", true);
  EXPECT_TRUE(byClick.box1Lines.contains(QStringLiteral("ERROR! KESTO: 1 - Failed to write Flash.")));
  EXPECT_TRUE(byClick.box1Lines.contains(QStringLiteral("KESTO: 1 - Operation failed.")));
  EXPECT_EQ(byClick.box1Lines, byBenchFile.box1Lines);
}

// Ten boxes with serial numbers from the window: every chip holds its own value, and the
// bench view (reading the simulated flash), the daily log, the station database and the
// journal agree on them.
TEST_F(BenchViewTest, TenChipsGetTenDistinctSerialNumbersThatEveryRecordAgreesOn) {
  writeSettings("[Serial]\r\nAddress=0x80\r\nSize=4\r\nStart=0x1000\r\nLast=0x1FFF\r\nFormat=hex\r\n");
  auto form = makeForm(test::BenchText(std::vector<const char*>(10, "SNX2")));
  auto view = OpenBenchView(form->bridge(), path(QStringLiteral("desk.ini")), AppSettings::Load(iniPath()), false, *form);
  ASSERT_NE(view, nullptr);
  showAndActivate(*form);
  view->refresh();
  EXPECT_EQ(view->serialText(0), QStringLiteral("blank"));  // a new chip, erased

  runOnce(*form);
  view->refresh();
  QStringList shown;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const QString value = QStringLiteral("%1").arg(0x1000 + i, 4, 16, QLatin1Char('0')).toUpper();
    EXPECT_EQ(view->serialText(i), value);
    EXPECT_TRUE(boxLines(*form, i).contains(QStringLiteral("KESTO: %1 - Serial number %2.").arg(i).arg(value)));
    EXPECT_EQ(bench->box(i)->flash().mid(0x80, 4), value.toLatin1());
    shown << view->serialText(i);
  }
  EXPECT_EQ(QSet<QString>(shown.begin(), shown.end()).size(), 10);

  QDir logs(path(QStringLiteral("Log_Files")));
  const QStringList days = logs.entryList({QStringLiteral("*.log")}, QDir::Files);
  ASSERT_EQ(days.size(), 1);
  QFile day(logs.filePath(days.first()));
  ASSERT_TRUE(day.open(QIODevice::ReadOnly));
  const QString dayText = QString::fromLatin1(day.readAll());
  for (const QString& value : shown) EXPECT_TRUE(dayText.contains(QStringLiteral(" - Serial number %1.\r\n").arg(value)));

  StationDb db(path(QStringLiteral("records.sqlite")));
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  QStringList stored;
  for (const StationDb::SerialBox& b : db.serialBoxes()) {
    EXPECT_EQ(b.verdict, QStringLiteral("pass"));
    stored << b.serial;
  }
  EXPECT_EQ(stored, shown);
  QFile journal(path(QStringLiteral("kesto-prog.serials")));
  ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
  const SerialJournal::Fold fold = SerialJournal::FoldText(journal.readAll());
  ASSERT_EQ(fold.entries.size(), 10u);
  for (const SerialJournal::Entry& e : fold.entries) {
    EXPECT_EQ(e.state, SerialOutcome::Pass) << e.text.toStdString();
    EXPECT_TRUE(shown.contains(e.text)) << e.text.toStdString();
  }
  closeAndWait(*form);
}

// The window reads the station database before it gives out values: a journal lost after
// a run gives no value of the records again, and no chip is written.
TEST_F(BenchViewTest, AJournalLostAfterARunStopsTheNextRunBeforeAnyChip) {
  writeSettings("[Serial]\r\nAddress=0x80\r\nSize=4\r\nStart=0x1000\r\nLast=0x1FFF\r\nFormat=hex\r\n");
  auto form = makeForm(test::BenchText({"SNX2", "SNX2"}));
  showAndActivate(*form);
  runOnce(*form);
  EXPECT_EQ(bench->box(1)->flash().mid(0x80, 4), QByteArray("1001"));
  ASSERT_TRUE(QFile::remove(path(QStringLiteral("kesto-prog.serials"))));
  bench->box(0)->setFlash(0x80, QByteArray(4, static_cast<char>(0xFF)));

  runOnce(*form);
  const QStringList red = lines(*form, LineColour::Red);
  EXPECT_TRUE(red.join(QLatin1Char('\n'))
                  .contains(QStringLiteral("ERROR! Serial numbers: the journal %1 and the station database %2 disagree: "
                                           "1000, 1001 are in the records but not given out in the journal.")
                                .arg(QDir::toNativeSeparators(path(QStringLiteral("kesto-prog.serials"))),
                                     QDir::toNativeSeparators(path(QStringLiteral("records.sqlite"))))))
      << red.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(bench->box(0)->flash().mid(0x80, 4), QByteArray(4, static_cast<char>(0xFF)));  // not written again
  EXPECT_FALSE(QFile::exists(path(QStringLiteral("kesto-prog.serials"))));
  closeAndWait(*form);
}

// After a run with one failing box the LEDs shown are the boxes' pins.
TEST_F(BenchViewTest, TheLedsShownAreThePinsAfterPassAndFail) {
  writeSettings({});
  auto form = makeForm(test::BenchText({"SNX2", "SNX2", "SNX2"}, {{}, "StuckBytes=0x10:0x0A"}));
  auto view = makeView(*form);
  showAndActivate(*form);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(view->passLed(i)->lit() || view->failLed(i)->lit()) << i;

  runOnce(*form);
  view->refresh();
  const bool passes[] = {true, false, true};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bench->box(i)->passLed(), passes[i]);
    EXPECT_EQ(bench->box(i)->failLed(), !passes[i]);
    EXPECT_EQ(view->passLed(i)->lit(), bench->box(i)->passLed());
    EXPECT_EQ(view->failLed(i)->lit(), bench->box(i)->failLed());
  }
  // The run's blocks: two written by every box; the passing ones read both back.
  EXPECT_EQ(view->rowTexts(0).mid(5), QStringList({"2", "2"}));
  EXPECT_EQ(view->rowTexts(2).mid(5), QStringList({"2", "2"}));

  // The socket's chip can be changed with the view only while the socket has no power.
  EXPECT_EQ(view->chipBox(0)->isEnabled(), !bench->box(0)->powered());
  closeAndWait(*form);
}

// The socket changed with the view: only without power, and the next run sees the new chip.
TEST_F(BenchViewTest, AChipPutIntoAnIdleSocketIsTheOneTheNextRunFinds) {
  writeSettings({});
  auto form = makeForm(test::BenchText({"SNX2", "none"}));
  auto view = makeView(*form);
  showAndActivate(*form);
  ASSERT_FALSE(bench->box(1)->powered());
  QComboBox* socket = view->chipBox(1);
  ASSERT_TRUE(socket->isEnabled());
  socket->setCurrentIndex(socket->findText(QStringLiteral("SNX2")));
  emit socket->activated(socket->currentIndex());
  EXPECT_EQ(bench->box(1)->chip(), SimChip::SNX2);

  runOnce(*form);
  EXPECT_TRUE(bench->box(1)->passLed());
  EXPECT_EQ(bench->box(1)->flashByte(0), 1);
  closeAndWait(*form);
}

// A chip swapped by hand, as the simulated operator swaps one: the socket gets a blank chip of
// the same kind, only while it has no power; an empty socket has nothing to swap.
TEST_F(BenchViewTest, ASwapByHandPutsABlankChipOfTheSameKindIntoAnIdleSocket) {
  writeSettings({});
  auto form = makeForm(test::BenchText({"SNX2", "SNX2", "none"}));
  auto view = makeView(*form);
  showAndActivate(*form);
  runOnce(*form);
  ASSERT_EQ(bench->box(0)->flashByte(0), 1);
  ASSERT_EQ(bench->box(1)->flashByte(0), 1);
  const QByteArray blank(static_cast<qsizetype>(FlashSize(SimChip::SNX2)), '\xFF');

  // Box 1's socket powered, as a run powers it.
  ZB_HANDLE h = 0;
  ASSERT_EQ(bench->ZB_OpenEx(bench->box(1)->locationId(), ZB_OPEN_BY_LOCATION, &h), ZB_OK);
  ASSERT_EQ(bench->ZB_SetDtr(h), ZB_OK);
  ASSERT_EQ(bench->ZB_SetRts(h), ZB_OK);
  ASSERT_TRUE(bench->box(1)->powered());
  view->refresh();
  EXPECT_TRUE(view->swapButton(0)->isEnabled());
  EXPECT_FALSE(view->swapButton(1)->isEnabled());
  EXPECT_FALSE(view->swapButton(2)->isEnabled());

  QTest::mouseClick(view->swapButton(0), Qt::LeftButton);
  EXPECT_EQ(bench->box(0)->chip(), SimChip::SNX2);
  EXPECT_EQ(bench->box(0)->flash(), blank);
  // Never under power, never into an empty socket.
  EXPECT_FALSE(bench->box(1)->swapChip());
  EXPECT_EQ(bench->box(1)->flashByte(0), 1);
  EXPECT_FALSE(bench->box(2)->swapChip());
  EXPECT_EQ(bench->box(2)->chip(), SimChip::None);

  // Power off: box 1 can be swapped now.
  ASSERT_EQ(bench->ZB_ClrDtr(h), ZB_OK);
  ASSERT_EQ(bench->ZB_Close(h), ZB_OK);
  view->refresh();
  ASSERT_TRUE(view->swapButton(1)->isEnabled());
  QTest::mouseClick(view->swapButton(1), Qt::LeftButton);
  EXPECT_EQ(bench->box(1)->chip(), SimChip::SNX2);
  EXPECT_EQ(bench->box(1)->flash(), blank);
  EXPECT_EQ(view->rowTexts(1).at(2), QStringLiteral("SNX2"));
  closeAndWait(*form);
}

// The view's own timer reads the bench while the workers run; under ThreadSanitizer any
// read outside the boxes' locks shows here. A wire-timed run lasts long enough for the
// timer to come round during it.
TEST_F(BenchViewTest, TheViewFollowsARunWhileTheWorkersUseTheBench) {
  writeSettings({});
  QByteArray text = test::BenchText({"SNX2", "SNX2", "SNX2", "SNX2"});
  text.replace("Timing=instant", "Timing=wire");
  auto form = makeForm(text);
  auto view = makeView(*form);
  showAndActivate(*form);
  const int before = view->refreshCount();
  bool sawPower = false;
  QObject::connect(&form->run(), &ProgrammingRun::slotProgress, form.get(), [&](int, int) {
    view->refresh();  // also from the run's own reports, beside the timer
    for (int i = 0; i < view->rowCount(); ++i) sawPower = sawPower || view->rowTexts(i).at(3) == QLatin1String("on");
  });
  runOnce(*form);
  EXPECT_GT(view->refreshCount(), before);
  EXPECT_TRUE(sawPower);
  view->refresh();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(view->passLed(i)->lit()) << i;
  closeAndWait(*form);
}

// The view keeps its width through a run: the loader's speed ("loader 1000000 Bd") and the
// blocks ("1/2", of the image's blocks) never widen their columns.
TEST_F(BenchViewTest, TheViewKeepsItsWidthAndCountsBlocksOfTheImage) {
  writeSettings({});
  QByteArray text = test::BenchText({"SNX2", "SNX2", "SNX2", "SNX2"});
  text.replace("Timing=instant", "Timing=wire");
  auto form = makeForm(text);
  form->show();
  const auto view = OpenBenchView(form->bridge(), QStringLiteral("desk.ini"), form->settings(), false, *form);
  ASSERT_NE(view, nullptr);
  showAndActivate(*form);
  // The width the boxes' columns take, which the view's width follows.
  const auto* boxes = view->findChild<QScrollArea*>(QStringLiteral("BenchViewBoxes"));
  ASSERT_NE(boxes, nullptr);
  const int width = boxes->widget()->sizeHint().width();
  QStringList loaders;
  QStringList blocks;
  int checked = 0;
  QObject::connect(&form->run(), &ProgrammingRun::slotProgress, form.get(), [&](int, int) {
    view->refresh();
    for (int i = 0; i < view->rowCount(); ++i) {
      loaders << view->rowTexts(i).at(4);
      blocks << view->rowTexts(i).at(5);
    }
    EXPECT_EQ(boxes->widget()->sizeHint().width(), width);
    ++checked;
  });
  runOnce(*form);
  EXPECT_GT(checked, 0);
  EXPECT_TRUE(loaders.contains(QStringLiteral("loader 1000000 Bd"))) << loaders.join(QLatin1Char(',')).toStdString();
  EXPECT_TRUE(blocks.contains(QStringLiteral("1/2"))) << blocks.join(QLatin1Char(',')).toStdString();
  view->refresh();
  EXPECT_EQ(view->rowTexts(0).at(5), QStringLiteral("2/2"));
  EXPECT_EQ(view->rowTexts(0).at(6), QStringLiteral("2/2"));
  EXPECT_EQ(boxes->widget()->sizeHint().width(), width);
  closeAndWait(*form);
}

// A PROGRAM press that starts nothing says why in the view, and nothing in the window's log.
TEST_F(BenchViewTest, APressThatStartsNothingSaysWhyInTheView) {
  struct Case {
    const char* what;
    QByteArray settings;
    QString note;  // empty: the press starts a run
  } cases[] = {
      {"watch off", "", QStringLiteral("PROGRAM of box 1 starts nothing: button watch off (\"Read 'PROGRAM' buttons\" is not ticked).")},
      {"watch on", "Auto=1\r\n", QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeSettings(c.settings);
    auto form = makeForm(test::BenchText({"SNX2", "SNX2"}));
    form->show();
    const auto view = OpenBenchView(form->bridge(), QStringLiteral("desk.ini"), form->settings(), false, *form);
    ASSERT_NE(view, nullptr);
    showAndActivate(*form);
    if (!c.settings.isEmpty()) {
      ASSERT_TRUE(PumpUntil([&] { return lines(*form).contains(QStringLiteral("KESTO: 1 - Waiting for button.")); }));
    }
    const QStringList before = lines(*form);
    int runs = 0;
    QObject::connect(&form->run(), &ProgrammingRun::runFinished, [&] { ++runs; });
    QTest::mousePress(view->programButton(1), Qt::LeftButton);
    EXPECT_EQ(view->pressNote(), c.note);
    QTest::mouseRelease(view->programButton(1), Qt::LeftButton);
    if (c.note.isEmpty()) {
      ASSERT_TRUE(PumpUntil([&] { return runs >= 1 && form->startEnabled(); }));
    } else {
      EXPECT_EQ(lines(*form), before);
    }
    closeAndWait(*form);
  }
}

}  // namespace
}  // namespace kesto

namespace kesto {
namespace {

// Each box's socket count, as the station database holds it, is shown with the box (its
// name's and its socket's tooltip) and follows the runs; a box without a serial number has none.
TEST_F(BenchViewTest, EachBoxsSocketCountIsShownAndFollowsTheRuns) {
  writeSettings("[Sockets]\r\nLifeInsertions=3\r\n");
  auto form = makeForm(test::BenchText({"SNX2", "SNX2"}, {{}, "SerialNumber=\r\n"}));
  form->show();
  ASSERT_TRUE(form->runOptions().records.databasePath.startsWith(dir.path()))
      << form->runOptions().records.databasePath.toStdString();
  const auto view = OpenBenchView(form->bridge(), QStringLiteral("desk.ini"), form->settings(), false, *form);
  ASSERT_NE(view, nullptr);
  showAndActivate(*form);
  EXPECT_EQ(view->socketText(0), QStringLiteral("socket 0/3"));
  EXPECT_EQ(view->socketText(1), QString());
  runOnce(*form);
  EXPECT_EQ(view->socketText(0), QStringLiteral("socket 1/3"));
  runOnce(*form);
  EXPECT_EQ(view->socketText(0), QStringLiteral("socket 2/3"));
  EXPECT_EQ(view->socketText(1), QString());
}

}  // namespace
}  // namespace kesto
