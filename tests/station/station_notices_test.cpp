// What every front-end of a station says at its start and puts on its records: the bridge
// library's version and the block for one too old, the line database's refusal, the labels.

#include "station/station_notices.h"

#include "link/library_bridge.h"
#include "base/text.h"
#include "log/message_log.h"
#include "records/line_db.h"
#include "sim/sim_bridge.h"
#include "station/silent_host.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kesto {
namespace {

const QString kTooOld[] = {
    Separator(),
    QStringLiteral("ERROR! ZBBRIX.dll library too old."),
    QStringLiteral("Please install new drivers from QARO web site."),
    Separator(),
};
const QString kUnreadable = QStringLiteral("ERROR! ZBBRIX.dll library version could not be read.");

std::unique_ptr<Bridge> BenchOfVersion(const char* version) {
  QStringList errors;
  auto bench = SimBridge::fromText(QByteArray("[Bench]\nTiming=instant\nLibraryVersion=") + version + "\n", &errors);
  EXPECT_NE(bench, nullptr) << errors.join(QLatin1Char('\n')).toStdString();
  return bench;
}

TEST(StationNoticesTest, LibraryVersionIsReadAndOneTooOldAsksForNewDrivers) {
  struct Case {
    const char* version;  // nullptr: a backend whose every call fails
    bool sayUnreadable;
    QStringList lines;
    bool tooOld;
    const char* recordText;
  };
  const QStringList tooOld(std::begin(kTooOld), std::end(kTooOld));
  const Case cases[] = {
      {"0x30118", true, {}, false, "0x00030118"},
      {"0x30117", true, tooOld, true, "0x00030117"},
      {"0x1", true, tooOld, true, "0x00000001"},
      {"0x40000", true, {}, false, "0x00040000"},
      {nullptr, true, {kUnreadable}, false, ""},
      {nullptr, false, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "unavailable");
    std::unique_ptr<Bridge> bridge =
        c.version ? BenchOfVersion(c.version) : std::make_unique<UnavailableBridge>(QStringList{QStringLiteral("none")});
    ASSERT_NE(bridge, nullptr);
    QTemporaryDir logs;
    SilentHost host;
    MessageLog log(host, logs.path());
    const LibraryVersion v = CheckLibraryVersion(*bridge, log, c.sayUnreadable);
    EXPECT_EQ(host.lines(), c.lines);
    EXPECT_EQ(v.tooOld(), c.tooOld);
    EXPECT_EQ(v.recordText(), QLatin1String(c.recordText));
  }
}

TEST(StationNoticesTest, RunsGoToTheLineDatabaseOnlyWhenOneIsSetThatCanBeUsed) {
  struct Case {
    bool enabled;
    const char* conninfo;
    bool usable;
    bool refused;  // the red line that says nothing is sent
  };
  const Case cases[] = {
      {true, "host=db dbname=line", true, false},
      {true, "", false, false},
      {false, "host=db dbname=line", false, false},
      {false, "host=db password=x", false, false},  // records off: nothing to refuse
      {true, "host=db password=x", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    RecordsConfig config;
    config.enabled = c.enabled;
    config.lineDatabase = QLatin1String(c.conninfo);
    QTemporaryDir logs;
    SilentHost host;
    MessageLog log(host, logs.path());
    EXPECT_EQ(LineDatabaseUsable(config, log), c.usable);
    if (!c.refused) {
      EXPECT_TRUE(host.lines().isEmpty());
      continue;
    }
    ASSERT_EQ(host.lines().size(), 1);
    EXPECT_EQ(host.lines().first(),
              QStringLiteral("ERROR! [Records] LineDatabase cannot be used: %1. Nothing is sent to the line database.")
                  .arg(LineDb::Refusal(config.lineDatabase)));
  }
}

TEST(StationNoticesTest, RecordLabelsNameThePhasesAskedForAndTheLibrary) {
  struct Case {
    bool program, verify;
    QStringList phases;
  };
  const Case cases[] = {
      {true, true, {QStringLiteral("program"), QStringLiteral("verify")}},
      {true, false, {QStringLiteral("program")}},
      {false, true, {QStringLiteral("verify")}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    StationFacts facts;
    facts.frontEnd = QStringLiteral("cli");
    facts.station = QStringLiteral("st-7");
    facts.simulated = true;
    facts.program = c.program;
    facts.verify = c.verify;
    facts.library.word = 0x30118;
    facts.latencyTimerMs = 2;
    const RecordLabels labels = StationRecordLabels(facts);
    EXPECT_EQ(labels.phasesRequested, c.phases);
    EXPECT_EQ(labels.libraryVersion, QStringLiteral("0x00030118"));
    EXPECT_EQ(labels.frontEnd, QStringLiteral("cli"));
    EXPECT_EQ(labels.station, QStringLiteral("st-7"));
    EXPECT_TRUE(labels.simulated);
    EXPECT_EQ(labels.latencyTimerMs, 2);
    EXPECT_EQ(labels.programVersion, QCoreApplication::applicationVersion());
  }
}

}  // namespace
}  // namespace kesto
