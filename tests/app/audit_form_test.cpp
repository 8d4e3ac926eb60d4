// The window's rows of the audit trail: the image it loads (once for the same file, however
// often the window starts or runs with it), every option ticked or unticked, the counters'
// Reset and the serial-number settings of its runs; a row that cannot be written is a red
// line and the run goes on.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "base/os_user.h"
#include "records/station_db.h"
#include "sim/sim_bridge.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kesto {
namespace {

using test::PumpUntil;

// Fixture that drives the real window over a simulated bench and reads the audit rows back from
// the database file, so that a test can compare what was stored with what the operator did.
class AuditFormTest : public test::FormTest {
 protected:
  QString dbPath() const { return path(QStringLiteral("records.sqlite")); }

  // A 130-byte second-generation image `name` (its bytes from `seed`).
  QString writeImage(const QString& name, int seed) {
    // 130 bytes are one full 128-byte block and two bytes of a second. The seed shifts each byte,
    // so seeds 0 and 7 start with 0x00 and 0x07 and give images with different hashes.
    QByteArray image;
    for (int i = 0; i < 130; ++i) image.append(static_cast<char>(i + seed));
    writeFile(name, image);
    return path(name);
  }
  // The form in which a row names an image: file name and lower-case hex digest. It is worked out
  // here from the file on disk, independently of the window.
  QString imageText(const QString& name) const {
    QFile f(path(name));
    f.open(QIODevice::ReadOnly);
    return QStringLiteral("%1 (SHA-256 %2)")
        .arg(name, QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()));
  }
  std::unique_ptr<TMainForm> makeForm() {
    QStringList errors;
    auto sim = SimBridge::fromFile(QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini"), &errors);
    EXPECT_TRUE(sim) << errors.join(QLatin1Char('\n')).toStdString();
    return makeFormWith(std::move(sim), iniPath(), {}, QStringLiteral("four-snx2.ini"));
  }
  // No database file counts as no rows. Otherwise each call reads through a StationDb of its own,
  // so it sees what has been stored, not what the window holds in memory.
  std::vector<AuditRow> rows() {
    std::vector<AuditRow> out;
    if (!QFile::exists(dbPath())) return out;
    StationDb db(dbPath());
    QString reason;
    EXPECT_TRUE(db.open(&reason) && db.auditRows(std::nullopt, &out, &reason)) << reason.toStdString();
    return out;
  }
  // Clicks Start and waits up to 60 seconds until Start is enabled again, which marks the end of
  // the run. A failed assertion here leaves this helper only, not the test that called it.
  static void start(TMainForm& form) {
    QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("BitBtnStart")), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return form.startEnabled(); }, 60000));
  }
};

// A station's session in the window, step by step, with the rows each step adds.
TEST_F(AuditFormTest, EachChangeOfTheWindowIsARowAndNothingElseIs) {
  writeImage(QStringLiteral("small.rom"), 0);
  writeImage(QStringLiteral("other.rom"), 7);
  // The station name is expected in each row below. The serial field covers bytes 0x20 to 0x23,
  // well inside the 130-byte image.
  writeIni("[Settings]\r\nFile=" + path(QStringLiteral("small.rom")).toUtf8() + "\r\n[Records]\r\nStation=ST-4\r\n" +
           "[Serial]\r\nAddress=0x20\r\nSize=4\r\nStart=1\r\nLast=99\r\nFormat=dec\r\n");
  std::unique_ptr<TMainForm> form = makeForm();
  QString chosen;
  // The chooser reads `chosen` at the moment the window asks, so a step picks a file by assigning
  // it first.
  form->setFileChooser([&](const QString&) { return std::optional<QString>(chosen); });
  // Returns the click as an action for later. `name` is copied because the parameter is gone by
  // the time the step runs, while `form` is taken by reference so that the button is looked up in
  // the window current then.
  const auto click = [&](const char* name) {
    return [&, name] { QTest::mouseClick(form->findChild<QAbstractButton*>(QString::fromLatin1(name)), Qt::LeftButton); };
  };
  // Only what differs from row to row; program, station and user are the same throughout and are
  // checked in the loop.
  struct Row {
    QString what, from, to;
  };
  const QString option = QStringLiteral("option changed");
  const QString buttons = QStringLiteral("Read 'PROGRAM' buttons");
  // The steps build on each other and cannot be reordered freely. "Pass 8" at the reset, for
  // instance, comes from the two runs before it, four passes each. An empty row list is a check
  // too: that step must add nothing.
  const struct {
    const char* step;
    std::function<void()> act;
    std::vector<Row> rows;
  } steps[] = {
      {"the window opens with its image", [&] { test::FormTest::showAndActivate(*form); },
       {{QStringLiteral("image loaded"), QString(), imageText(QStringLiteral("small.rom"))}}},
      {"a run: its serial-number settings", [&] { start(*form); },
       {{QStringLiteral("serial range changed"), QString(), QStringLiteral("Address=0x20 Size=4 Start=1 Last=99 Format=dec")}}},
      {"another run of the same", [&] { start(*form); }, {}},
      {"Program unticked", click("CheckBox1"), {{option, QStringLiteral("Program: on"), QStringLiteral("Program: off")}}},
      {"Verify unticked", click("CheckBox2"), {{option, QStringLiteral("Verify: on"), QStringLiteral("Verify: off")}}},
      {"Program ticked again", click("CheckBox1"), {{option, QStringLiteral("Program: off"), QStringLiteral("Program: on")}}},
      {"Verify ticked again", click("CheckBox2"), {{option, QStringLiteral("Verify: off"), QStringLiteral("Verify: on")}}},
      {"the counters reset", click("Button1"),
       {{QStringLiteral("counters reset"), QStringLiteral("Pass 8, Fail 0"), QStringLiteral("Pass 0, Fail 0")}}},
      {"another image opened",
       [&] {
         chosen = path(QStringLiteral("other.rom"));
         form->TBFileOpenClick();
       },
       {{QStringLiteral("image loaded"), imageText(QStringLiteral("small.rom")), imageText(QStringLiteral("other.rom"))}}},
      {"the same image opened again", [&] { form->TBFileOpenClick(); }, {}},
      {"a run of it", [&] { start(*form); }, {}},
      {"the buttons watched", click("CheckBox7"), {{option, buttons + QStringLiteral(": off"), buttons + QStringLiteral(": on")}}},
      {"and no more", click("CheckBox7"), {{option, buttons + QStringLiteral(": on"), buttons + QStringLiteral(": off")}}},
      {"the window closed and opened again on the same image",
       [&] {
         // The old window is closed before the new one is made, because the assignment destroys
         // the old object only after makeForm() has returned. The first window recorded its image
         // on opening; this one must not, as other.rom is already the last image in the trail.
         test::FormTest::closeAndWait(*form);
         form = makeForm();
         test::FormTest::showAndActivate(*form);
       },
       {}},
  };
  // Grows with each step and is compared with the whole trail, so a stray row or a changed earlier
  // one shows at the step that caused it. After the first three steps, for example, it holds two
  // rows: the image and the serial settings.
  std::vector<Row> expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.act();
    expected.insert(expected.end(), step.rows.begin(), step.rows.end());
    const std::vector<AuditRow> got = rows();
    // Has to stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].what, expected[i].what);
      EXPECT_EQ(got[i].from, expected[i].from);
      EXPECT_EQ(got[i].to, expected[i].to);
      EXPECT_EQ(got[i].program, QStringLiteral("window"));
      EXPECT_EQ(got[i].station, QStringLiteral("ST-4"));
      EXPECT_EQ(got[i].osUser, OsUserName());
    }
    // Rows that match are not enough: the window must not have complained about the audit trail
    // either.
    EXPECT_TRUE(lines(*form, LineColour::Red).filter(QStringLiteral("Audit trail")).isEmpty())
        << lines(*form, LineColour::Red).join(QLatin1Char('\n')).toStdString();
  }
  test::FormTest::closeAndWait(*form);
}

// A database that refuses the audit rows: each change is a red line naming it, and the runs
// go on and are recorded.
TEST_F(AuditFormTest, ARowThatCannotBeWrittenIsARedLineAndTheRunGoesOn) {
  writeImage(QStringLiteral("small.rom"), 0);
  writeIni("[Settings]\r\nFile=" + path(QStringLiteral("small.rom")).toUtf8() + "\r\n");
  {
    // Opening the database first creates the audit table the trigger needs. The block closes this
    // connection before the window is made.
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    // The trigger aborts inserts into `audit` alone and leaves the other tables writable, which is
    // why the run can still be recorded. Its message, "refused here", is the reason expected at
    // the end of each red line.
    ASSERT_TRUE(QSqlQuery(db.database())
                    .exec(QStringLiteral("CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, "
                                         "'refused here'); END")));
  }
  std::unique_ptr<TMainForm> form = makeForm();
  test::FormTest::showAndActivate(*form);
  start(*form);
  // With the image loaded on opening, this click and the next make three changes to record. The
  // ini has no [Serial] section, and the run is expected to add no fourth line.
  QTest::mouseClick(control<QCheckBox>(*form, "CheckBox2"), Qt::LeftButton);
  QTest::mouseClick(control<QPushButton>(*form, "Button1"), Qt::LeftButton);
  // The window's message shows the path with the platform's separators, so the expected text needs
  // them as well.
  const QString file = QDir::toNativeSeparators(dbPath());
  const QStringList red = lines(*form, LineColour::Red).filter(QStringLiteral("Audit trail"));
  // Comparing the complete list checks order and number too: one line for each refused row, in the
  // order of the changes.
  EXPECT_EQ(red, (QStringList{
                     QStringLiteral("ERROR! Audit trail: \"image loaded\" could not be recorded in \"%1\": refused here.").arg(file),
                     QStringLiteral("ERROR! Audit trail: \"option changed\" could not be recorded in \"%1\": refused here.").arg(file),
                     QStringLiteral("ERROR! Audit trail: \"counters reset\" could not be recorded in \"%1\": refused here.").arg(file),
                 }));
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  // The run itself was stored although all three audit rows around it were refused.
  EXPECT_EQ(db.check().runs, 1);
  test::FormTest::closeAndWait(*form);
}

}  // namespace
}  // namespace kesto
