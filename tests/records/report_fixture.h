#pragma once
// Databases whose report figures are worked out by hand, written through StationDb.
//
// HandStation: six runs over three days (times in UTC between 10:00 and 14:00, so that the
// local dates are these for every time zone from UTC-10 to UTC+9).
//
//   run  started (UTC)     length  image      operator  work order  boxes 1011 1012 1013 1014
//   A    2026-03-02 10:00  60 s    alpha.rom  ann       WO-1        pass pass fail(verify_mismatch) pass
//   B    2026-03-02 14:00  120 s   alpha.rom  bob       WO-1        pass fail(sync_failed) fail(verify_mismatch) not_reopened
//   C    2026-03-03 10:00  90 s    beta.rom   ann       WO-2        pass interrupted
//   D    2026-03-03 12:00  no end  beta.rom   ann       WO-2        pass  -  fail(write_timeout)
//   E    2026-03-03 13:00  30 s    alpha.rom  bob       (none)      no box
//   F    2026-03-05 11:00  60 s    alpha.rom  ann       WO-1        pass pass pass pass
//
// alpha.rom's SHA-256 is 64 "a", beta.rom's 64 "b".

#include "records/run_row.h"
#include "records/station_db.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kesto::test {

inline qint64 UtcMs(const char* isoDateTime) {
  QDateTime t = QDateTime::fromString(QString::fromLatin1(isoDateTime), Qt::ISODate);
  t.setTimeSpec(Qt::UTC);
  return t.toMSecsSinceEpoch();
}

// verdict[:code] per box, in slot order; "-" leaves the slot out.
inline RunRow HandRun(const QString& id, const char* started, std::optional<int> seconds, const QString& image,
                      const QString& operatorName, const QString& workOrder, const QStringList& boxes) {
  RunRow r;
  r.runId = id;
  r.station = QStringLiteral("station-a");
  r.frontEnd = QStringLiteral("cli");
  r.startedMs = UtcMs(started);
  if (seconds) r.endedMs = r.startedMs + *seconds * 1000LL;
  r.imageFile = image;
  r.imageSha256 = QString(64, image.startsWith(QLatin1Char('a')) ? QLatin1Char('a') : QLatin1Char('b'));
  r.generation = QStringLiteral("SNX2");
  r.program = r.verify = true;
  r.operatorName = operatorName;
  r.workOrder = workOrder;
  r.runEnd = boxes.isEmpty() ? QStringLiteral("no_box") : QStringLiteral("results");
  for (int i = 0; i < boxes.size(); ++i) {
    if (boxes.at(i) == QLatin1String("-")) continue;
    BoxRow b;
    b.slot = i;
    b.locationId = QStringLiteral("%1").arg(0x1011 + i, 8, 16, QLatin1Char('0')).toUpper();
    b.verdict = boxes.at(i).section(QLatin1Char(':'), 0, 0);
    b.errorCode = boxes.at(i).section(QLatin1Char(':'), 1, 1);
    b.phasesDone = QStringList{QStringLiteral("program")};
    if (b.verdict == QLatin1String("interrupted")) r.runEnd = QStringLiteral("interrupted");
    r.boxes.push_back(b);
  }
  return r;
}

inline std::vector<RunRow> HandStation() {
  const QString alpha = QStringLiteral("alpha.rom");
  const QString beta = QStringLiteral("beta.rom");
  const QString ann = QStringLiteral("ann");
  const QString bob = QStringLiteral("bob");
  return {
      HandRun(QStringLiteral("A"), "2026-03-02T10:00:00", 60, alpha, ann, QStringLiteral("WO-1"),
              {QStringLiteral("pass"), QStringLiteral("pass"), QStringLiteral("fail:verify_mismatch"), QStringLiteral("pass")}),
      HandRun(QStringLiteral("B"), "2026-03-02T14:00:00", 120, alpha, bob, QStringLiteral("WO-1"),
              {QStringLiteral("pass"), QStringLiteral("fail:sync_failed"), QStringLiteral("fail:verify_mismatch"),
               QStringLiteral("not_reopened")}),
      HandRun(QStringLiteral("C"), "2026-03-03T10:00:00", 90, beta, ann, QStringLiteral("WO-2"),
              {QStringLiteral("pass"), QStringLiteral("interrupted")}),
      HandRun(QStringLiteral("D"), "2026-03-03T12:00:00", std::nullopt, beta, ann, QStringLiteral("WO-2"),
              {QStringLiteral("pass"), QStringLiteral("-"), QStringLiteral("fail:write_timeout")}),
      HandRun(QStringLiteral("E"), "2026-03-03T13:00:00", 30, alpha, bob, QString(), {}),
      HandRun(QStringLiteral("F"), "2026-03-05T11:00:00", 60, alpha, ann, QStringLiteral("WO-1"),
              {QStringLiteral("pass"), QStringLiteral("pass"), QStringLiteral("pass"), QStringLiteral("pass")}),
  };
}

// `runs` runs of ten boxes, one a minute from 2026-04-01: box `badBox` fails `badPerHundred`
// times in a hundred runs, every other box once, spread evenly: a box failing k in a hundred
// fails in run n when (n * k) mod 100 + k >= 100, floor(runs * k / 100) times in all.
inline std::vector<RunRow> TenBoxStation(int runs, int badBox, int badPerHundred) {
  std::vector<RunRow> out;
  const qint64 start = UtcMs("2026-04-01T08:00:00");
  for (int n = 0; n < runs; ++n) {
    QStringList boxes;
    for (int i = 0; i < 10; ++i) {
      const int k = i == badBox ? badPerHundred : 1;
      const bool fails = (n * k) % 100 + k >= 100;
      boxes << (fails ? QStringLiteral("fail:verify_mismatch") : QStringLiteral("pass"));
    }
    RunRow r = HandRun(QStringLiteral("run-%1").arg(n), "2026-04-01T08:00:00", 40, QStringLiteral("alpha.rom"),
                       QStringLiteral("ann"), QStringLiteral("WO-9"), boxes);
    r.startedMs = start + n * 60000LL;
    r.endedMs = r.startedMs + 40000;
    out.push_back(std::move(r));
  }
  return out;
}

// A database at `path` holding `runs`.
inline void WriteStation(const QString& path, const std::vector<RunRow>& runs) {
  StationDb db(path);
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  ASSERT_TRUE(db.insertRuns(runs, &reason)) << reason.toStdString();
}

}  // namespace kesto::test
