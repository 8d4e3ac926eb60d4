#include "records/report_queries.h"

#include "records/error_texts.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace kesto {
namespace {

constexpr double kMsPerHour = 3600.0 * 1000.0;
// A report reads the whole file once or twice: mapped into memory, its pages are read
// without a copy through the connection's small page cache.
constexpr qint64 kReportMmapBytes = 1LL << 30;

QString SqlError(const QSqlQuery& q) {
  QString text = q.lastError().databaseText().trimmed();
  if (text.isEmpty()) text = q.lastError().text().trimmed();
  return text;
}

// The conditions on runs, and their values in order.
struct RunFilter {
  QStringList conditions;
  QVariantList values;
  bool empty() const { return conditions.isEmpty(); }
  QString where() const { return empty() ? QString() : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND ")); }
};

// The simulated runs a report takes, in the SQL of its store (SQLite keeps 0 or 1, PostgreSQL
// a boolean).
QString SimulatedCondition(SimulatedRuns which, bool sqlite) {
  switch (which) {
    case SimulatedRuns::Exclude: return sqlite ? QStringLiteral("r.simulated = 0") : QStringLiteral("NOT r.simulated");
    case SimulatedRuns::Only: return sqlite ? QStringLiteral("r.simulated <> 0") : QStringLiteral("r.simulated");
    case SimulatedRuns::Include: break;
  }
  return {};
}

// The conditions of the query other than which simulated runs it takes.
RunFilter FilterOf(const ReportQuery& q) {
  RunFilter f;
  if (q.sinceMs) {
    f.conditions << QStringLiteral("r.started_ms >= ?");
    f.values << *q.sinceMs;
  }
  if (q.untilMs) {
    f.conditions << QStringLiteral("r.started_ms < ?");
    f.values << *q.untilMs;
  }
  if (!q.station.isEmpty()) {
    f.conditions << QStringLiteral("r.station = ?");
    f.values << q.station;
  }
  if (!q.image.isEmpty()) {
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
    if (q.image.size() >= kImageShaPrefixMin && q.image.size() <= 64 && hex.match(q.image).hasMatch()) {
      f.conditions << QStringLiteral("(r.image_file = ? OR substr(r.image_sha256, 1, ?) = ?)");
      f.values << q.image << static_cast<int>(q.image.size()) << q.image.toLower();
    } else {
      f.conditions << QStringLiteral("r.image_file = ?");
      f.values << q.image;
    }
  }
  return f;
}

bool Run(QSqlQuery& q, const QString& sql, const QVariantList& values, QString* error) {
  q.setForwardOnly(true);
  if (!q.prepare(sql)) {
    if (error) *error = SqlError(q);
    return false;
  }
  for (int i = 0; i < values.size(); ++i) q.bindValue(i, values.at(i));
  if (!q.exec()) {
    if (error) *error = SqlError(q);
    return false;
  }
  return true;
}

// A group's key: a text the runs had, or none.
struct GroupKey {
  QString key;
  bool missing = false;
  QString sha256;
  bool operator<(const GroupKey& o) const {
    if (missing != o.missing) return o.missing;  // the runs without one last
    if (key != o.key) return key < o.key;
    return sha256 < o.sha256;
  }
};
GroupKey KeyOf(const QString& text) { return {text, text.isEmpty(), {}}; }

// Local dates of instants, remembered as the ranges of the days already met.
class LocalDays {
 public:
  QDate dateOf(qint64 ms) {
    auto it = days_.upper_bound(ms);
    if (it != days_.begin()) {
      --it;
      if (ms < it->second.second) return it->second.first;
    }
    const QDate date = QDateTime::fromMSecsSinceEpoch(ms).date();
    const qint64 start = QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
    const qint64 end = QDateTime(date.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
    if (start <= ms && ms < end) days_[start] = {date, end};
    return date;
  }

  // Minutes after local midnight: within a day of 24 hours from the day's start; on a day
  // the clock changed (summer time), from the clock.
  int minuteOfDay(qint64 ms) {
    dateOf(ms);
    auto it = days_.upper_bound(ms);
    if (it != days_.begin()) {
      --it;
      if (ms < it->second.second && it->second.second - it->first == kMsPerDay)
        return static_cast<int>((ms - it->first) / kMsPerMinute);
    }
    const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
    return time.hour() * 60 + time.minute();
  }

 private:
  static constexpr qint64 kMsPerMinute = 60 * 1000;
  static constexpr qint64 kMsPerDay = 24 * 60 * kMsPerMinute;
  std::map<qint64, std::pair<QDate, qint64>> days_;  // start -> (date, end)
};

std::vector<GroupRow> Rows(const std::map<GroupKey, VerdictCounts>& groups) {
  std::vector<GroupRow> rows;
  rows.reserve(groups.size());
  for (const auto& [key, counts] : groups) {
    GroupRow row;
    row.key = key.key;
    row.missing = key.missing;
    row.sha256 = key.sha256;
    row.counts = counts;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

bool ReadReport(QSqlDatabase& db, const ReportQuery& query, ReportData* out, QString* error) {
  ReportData d;
  d.query = query;
  // The station database (SQLite) and the line database (PostgreSQL) answer the same
  // questions; where their SQL differs, each gets its own.
  const bool sqlite = db.driverName() == QLatin1String("QSQLITE");
  if (sqlite) QSqlQuery(db).exec(QStringLiteral("PRAGMA mmap_size=%1").arg(kReportMmapBytes));  // refused: only slower
  // Every query of the report reads the same state of the database, also while runs are
  // recorded: one read transaction (in PostgreSQL, of one snapshot), ended when done.
  struct ReadTransaction {
    QSqlDatabase& db;
    bool begun;
    explicit ReadTransaction(QSqlDatabase& d, bool sqlite) : db(d), begun(d.transaction()) {
      if (begun && !sqlite) QSqlQuery(db).exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
    }
    ~ReadTransaction() {
      if (begun) db.rollback();
    }
  } transaction(db, sqlite);
  RunFilter filter = FilterOf(query);
  const bool otherConditions = !filter.empty();
  std::set<QString> simulatedStations;  // the lowest and highest station of the runs left out
  RunFilter simulatedOnly = filter;
  simulatedOnly.conditions << SimulatedCondition(SimulatedRuns::Only, sqlite);
  if (query.simulated == SimulatedRuns::Exclude) {
    // How many runs on a simulated bench the other conditions took, which this report leaves out.
    QSqlQuery q(db);
    if (!Run(q, QStringLiteral("SELECT count(*), min(r.station), max(r.station) FROM runs r") + simulatedOnly.where(),
             simulatedOnly.values, error))
      return false;
    if (q.next()) {
      d.simulatedRunsLeftOut = q.value(0).toLongLong();
      // Their stations: the box results of all runs, less theirs, are those of these too.
      if (d.simulatedRunsLeftOut > 0) simulatedStations = {q.value(1).toString(), q.value(2).toString()};
    }
    q.finish();
  }
  if (const QString c = SimulatedCondition(query.simulated, sqlite); !c.isEmpty()) filter.conditions << c;

  // The box-level counts are read from the boxes of the runs chosen, each run's boxes
  // through the index of box results by run. Every run but the simulated ones, the report's
  // usual question, is rather all box results, read from their own index alone, less those of
  // the simulated runs (a few, found through their runs).
  struct BoxPass {
    RunFilter filter;
    qint64 sign;
  };
  std::vector<BoxPass> passes;
  if (query.simulated == SimulatedRuns::Exclude && !otherConditions) {
    passes.push_back({RunFilter{}, 1});
    if (d.simulatedRunsLeftOut > 0) passes.push_back({simulatedOnly, -1});
  } else {
    passes.push_back({filter, 1});
  }
  // CROSS JOIN keeps the runs the outer loop, where the planner, without statistics, would
  // look up the run of each of all box results.
  const auto boxesOf = [sqlite](const RunFilter& f) {
    return (f.empty() ? QStringLiteral("boxes b")
            : sqlite  ? QStringLiteral("runs r CROSS JOIN boxes b ON b.run_id = r.run_id")
                      : QStringLiteral("runs r JOIN boxes b ON b.run_id = r.run_id")) +
           f.where();
  };

  // One row per run, with its box results counted; the runs in the order of the table, each
  // run's boxes found through the index of box results by run.
  QSqlQuery runs(db);
  if (!Run(runs,
           QStringLiteral("SELECT r.started_ms, r.ended_ms, r.image_file, r.image_sha256, r.operator, r.work_order, "
                          "count(b.run_id), "
                          "coalesce(sum(CASE WHEN b.verdict = 'pass' THEN 1 ELSE 0 END), 0), "
                          "coalesce(sum(CASE WHEN b.verdict = 'fail' THEN 1 ELSE 0 END), 0), "
                          "coalesce(sum(CASE WHEN b.verdict = 'not_reopened' THEN 1 ELSE 0 END), 0), "
                          "coalesce(sum(CASE WHEN b.verdict = 'interrupted' THEN 1 ELSE 0 END), 0), r.station, r.run_end "
                          "FROM runs r LEFT JOIN boxes b ON b.run_id = r.run_id") +
               filter.where() + (sqlite ? QStringLiteral(" GROUP BY r.rowid") : QStringLiteral(" GROUP BY r.run_id")),
           filter.values, error))
    return false;

  LocalDays localDays;
  d.timeOfDay = TimeOfDayRows(query.shiftStartMinutes);
  std::map<QDate, VerdictCounts> days;
  std::map<GroupKey, VerdictCounts> groups;
  std::map<std::pair<std::optional<QString>, int>, std::vector<double>> runSeconds;
  std::set<QString> stations;  // of the runs chosen
  while (runs.next()) {
    const qint64 started = runs.value(0).toLongLong();
    const bool ended = !runs.value(1).isNull();
    const qint64 end = ended ? runs.value(1).toLongLong() : started;
    const QString image = runs.value(2).toString();
    const int boxes = runs.value(6).toInt();
    VerdictCounts c;
    c.pass = runs.value(7).toLongLong();
    c.fail = runs.value(8).toLongLong();
    c.notReopened = runs.value(9).toLongLong();
    c.interrupted = runs.value(10).toLongLong();

    ++d.runs;
    d.firstStartMs = d.firstStartMs ? std::min(*d.firstStartMs, started) : started;
    d.lastEndMs = d.lastEndMs ? std::max(*d.lastEndMs, end) : end;
    // A run ended from outside was cut short: its time says nothing of how long a run takes.
    const bool interrupted = runs.value(12).toString() == QLatin1String("interrupted");
    if (interrupted) ++d.throughput.interruptedRuns;
    TimeOfDayRow& timeOfDay = d.timeOfDay[TimeOfDayIndex(d.timeOfDay, localDays.minuteOfDay(started))];
    ++timeOfDay.runs;
    timeOfDay.counts += c;
    if (ended && end >= started && !interrupted) {
      d.throughput.chips += boxes;
      d.throughput.runHours += static_cast<double>(end - started) / kMsPerHour;
      timeOfDay.runChips += boxes;
      timeOfDay.runHours += static_cast<double>(end - started) / kMsPerHour;
      if (boxes > 0)
        runSeconds[{image.isEmpty() ? std::nullopt : std::optional<QString>(image), boxes}].push_back(
            static_cast<double>(end - started) / 1000.0);
    }
    days[localDays.dateOf(started)] += c;
    stations.insert(runs.value(11).toString());
    switch (query.by) {
      case ReportBy::Image: {
        GroupKey key = KeyOf(image);
        key.sha256 = runs.value(3).toString();
        groups[key] += c;
        break;
      }
      case ReportBy::Operator: groups[KeyOf(runs.value(4).toString())] += c; break;
      case ReportBy::WorkOrder: groups[KeyOf(runs.value(5).toString())] += c; break;
      case ReportBy::Station: groups[KeyOf(runs.value(11).toString())] += c; break;
      default: break;
    }
  }
  if (runs.lastError().isValid()) {
    if (error) *error = SqlError(runs);
    return false;
  }
  runs.finish();

  // The box results by box, verdict and error code (all of them in the order of their index),
  // and the numbers each box had on the screen: its slots. A box is its station's location id
  // (location ids repeat from PC to PC): by station and location id, each run's station with
  // its boxes, where the records hold more than one station; the box results of a single
  // station are read from their index alone.
  for (const QString& station : simulatedStations) stations.insert(station);
  const bool oneStation = stations.size() <= 1;
  const QString onlyStation = stations.empty() ? QString() : *stations.begin();
  const auto stationBoxesOf = [&](const RunFilter& f) {
    return oneStation ? boxesOf(f)
           : sqlite   ? QStringLiteral("runs r CROSS JOIN boxes b ON b.run_id = r.run_id") + f.where()
                      : QStringLiteral("runs r JOIN boxes b ON b.run_id = r.run_id") + f.where();
  };
  const QString stationColumn = oneStation ? QStringLiteral("'', ") : QStringLiteral("r.station, ");
  const QString stationGroup = oneStation ? QString() : QStringLiteral("r.station, ");
  std::map<std::tuple<QString, QString, QString, QString>, qint64> results;  // station, box, verdict, code
  std::map<std::tuple<QString, QString, int>, qint64> slotRows;              // station, box, slot
  for (const BoxPass& pass : passes) {
    QSqlQuery boxes(db);
    if (!Run(boxes,
             QStringLiteral("SELECT ") + stationColumn + QStringLiteral("b.location_id, b.verdict, coalesce(b.error_code, ''), count(*) FROM ") +
                 stationBoxesOf(pass.filter) + QStringLiteral(" GROUP BY ") + stationGroup +
                 QStringLiteral("b.location_id, b.verdict, b.error_code"),
             pass.filter.values, error))
      return false;
    while (boxes.next())
      results[{oneStation ? onlyStation : boxes.value(0).toString(), boxes.value(1).toString(), boxes.value(2).toString(),
               boxes.value(3).toString()}] += pass.sign * boxes.value(4).toLongLong();
    if (boxes.lastError().isValid()) {
      if (error) *error = SqlError(boxes);
      return false;
    }
    boxes.finish();

    // The slots of all box results from their own index (boxes_by_slot), in its order.
    QSqlQuery slotQuery(db);
    if (!Run(slotQuery,
             QStringLiteral("SELECT ") + stationColumn + QStringLiteral("b.location_id, b.slot, count(*) FROM ") +
                 (pass.filter.empty() && sqlite && oneStation ? QStringLiteral("boxes b INDEXED BY boxes_by_slot")
                                                               : stationBoxesOf(pass.filter)) +
                 QStringLiteral(" GROUP BY ") + stationGroup + QStringLiteral("b.location_id, b.slot"),
             pass.filter.values, error))
      return false;
    while (slotQuery.next())
      slotRows[{oneStation ? onlyStation : slotQuery.value(0).toString(), slotQuery.value(1).toString(), slotQuery.value(2).toInt()}] +=
          pass.sign * slotQuery.value(3).toLongLong();
    if (slotQuery.lastError().isValid()) {
      if (error) *error = SqlError(slotQuery);
      return false;
    }
    slotQuery.finish();
  }
  std::map<std::pair<QString, QString>, VerdictCounts> byBox;  // by station, location id
  std::map<QString, qint64> failures;
  std::map<QString, VerdictCounts> byError;
  for (const auto& [row, n] : results) {
    if (n <= 0) continue;
    const auto& [station, location, verdict, code] = row;
    d.totals.add(verdict, n);
    byBox[{station, location}].add(verdict, n);
    const QString key = code.isEmpty() ? verdict : code;
    if (verdict != QLatin1String("pass")) failures[key] += n;
    if (query.by == ReportBy::Error) byError[key].add(verdict, n);
  }
  std::map<std::pair<QString, QString>, std::vector<int>> slotsOf;  // by station, location id
  for (const auto& [row, n] : slotRows)
    if (n > 0) slotsOf[{std::get<0>(row), std::get<1>(row)}].push_back(std::get<2>(row));

  // The Pareto of the failures.
  qint64 allFailures = 0;
  for (const auto& [code, n] : failures) {
    d.pareto.push_back({code, OperatorErrorText(code), n, 0, 0});
    allFailures += n;
  }
  std::stable_sort(d.pareto.begin(), d.pareto.end(), [](const ParetoRow& a, const ParetoRow& b) { return a.count > b.count; });
  qint64 running = 0;
  for (ParetoRow& p : d.pareto) {
    running += p.count;
    p.share = static_cast<double>(p.count) / static_cast<double>(allFailures);
    p.cumulative = static_cast<double>(running) / static_cast<double>(allFailures);
  }

  for (const auto& [box, counts] : byBox) {
    std::vector<int> numbers = slotsOf[box];
    std::sort(numbers.begin(), numbers.end());
    d.boxes.push_back({box.second, std::move(numbers), counts, 0, 1, false, box.first});
  }
  FlagBoxes(d.boxes);

  // Throughput over the span of the runs.
  if (d.firstStartMs && d.lastEndMs) d.throughput.spanHours = static_cast<double>(*d.lastEndMs - *d.firstStartMs) / kMsPerHour;
  if (d.throughput.runHours > 0) d.throughput.chipsPerRunHour = static_cast<double>(d.throughput.chips) / d.throughput.runHours;
  if (d.throughput.spanHours > 0) d.throughput.chipsPerSpanHour = static_cast<double>(d.throughput.chips) / d.throughput.spanHours;
  for (TimeOfDayRow& row : d.timeOfDay)
    if (row.runHours > 0) row.chipsPerRunHour = static_cast<double>(row.runChips) / row.runHours;
  for (auto& [key, seconds] : runSeconds)
    d.runTimes.push_back({key.first, key.second, static_cast<qint64>(seconds.size()), Median(std::move(seconds))});

  for (const auto& [date, counts] : days) {
    GroupRow row;
    row.key = date.toString(QStringLiteral("yyyy-MM-dd"));
    row.counts = counts;
    d.days.push_back(row);
  }
  switch (query.by) {
    case ReportBy::None: break;
    case ReportBy::Day: d.groups = d.days; break;
    case ReportBy::Box:
      for (const BoxYield& b : d.boxes) {
        GroupRow row;
        row.key = BoxName(d.boxes, b);
        row.slotNumbers = b.slotNumbers;
        row.counts = b.counts;
        d.groups.push_back(row);
      }
      break;
    case ReportBy::Error:
      for (const auto& [code, counts] : byError) {
        GroupRow row;
        row.key = code;
        row.text = OperatorErrorText(code);
        row.counts = counts;
        d.groups.push_back(row);
      }
      break;
    default: d.groups = Rows(groups); break;
  }
  *out = std::move(d);
  return true;
}

}  // namespace kesto
