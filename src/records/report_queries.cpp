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
// A span of runs of more days than this (a station's clock far off) is read run by run.
constexpr size_t kMostDaySegments = 200000;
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
RunFilter FilterOf(const ReportQuery& q, bool times = true) {
  RunFilter f;
  if (times && q.sinceMs) {
    f.conditions << QStringLiteral("r.started_ms >= ?");
    f.values << *q.sinceMs;
  }
  if (times && q.untilMs) {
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

// The rows of a grouping by `by`: a job's revision is its second key, an image's SHA-256.
std::vector<GroupRow> Rows(const std::map<GroupKey, VerdictCounts>& groups, ReportBy by) {
  std::vector<GroupRow> rows;
  rows.reserve(groups.size());
  for (const auto& [key, counts] : groups) {
    GroupRow row;
    row.key = key.key;
    row.missing = key.missing;
    if (by == ReportBy::Job)
      row.revision = key.sha256;
    else
      row.sha256 = key.sha256;
    row.counts = counts;
    rows.push_back(row);
  }
  return rows;
}

// Runs that share all a report keeps of them, with their sums: one run as the station
// database gives it, or a group the line database's server summed.
struct RunGroup {
  qint64 runs = 1;
  qint64 firstStartMs = 0;
  qint64 lastEndMs = 0;  // of the end, or the start of a run without one
  bool interrupted = false;
  bool timed = false;  // ended, not before its start, not interrupted: its time counts
  QDate date;
  size_t timeOfDay = 0;
  VerdictCounts counts;
  qint64 timedChips = 0;  // the box results of the timed runs
  qint64 timedMs = 0;     // their length
  QString key;            // of the report's grouping
  QString sha256;         // its second key: the image's SHA-256, the job's revision
  QString lowStation;
  QString highStation;
};

// The local days of a span of instants, as the server finds the day and the minute of the day
// of each run: the start of every segment in order, its minute of the day at its start, and
// its date. A day of 24 hours is one segment; a day the clock changed, one segment a minute,
// each with the clock's minute. Empty when the span holds more than `most` segments.
struct DaySegments {
  std::vector<qint64> starts;
  std::vector<int> minutes;
  std::vector<QDate> dates;
};
DaySegments SegmentsOf(qint64 firstMs, qint64 lastMs, size_t most) {
  constexpr qint64 kMsPerMinute = 60 * 1000;
  constexpr qint64 kMsPerDay = 24 * 60 * kMsPerMinute;
  DaySegments s;
  const auto add = [&s](qint64 start, int minute, QDate date) {
    s.starts.push_back(start);
    s.minutes.push_back(minute);
    s.dates.push_back(date);
  };
  qint64 t = firstMs;
  while (t <= lastMs) {
    if (s.starts.size() > most) return {};
    const QDate date = QDateTime::fromMSecsSinceEpoch(t).date();
    const qint64 start = QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
    const qint64 end = QDateTime(date.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
    const bool within = start <= t && t < end;
    if (within && end - start == kMsPerDay) {
      add(start, 0, date);
      t = end;
      continue;
    }
    qint64 minute = t >= 0 ? t / kMsPerMinute * kMsPerMinute : -((-t + kMsPerMinute - 1) / kMsPerMinute) * kMsPerMinute;
    const qint64 stop = within ? end : minute + kMsPerMinute;
    for (; minute < stop; minute += kMsPerMinute) {
      if (s.starts.size() > most) return {};
      const QDateTime at = QDateTime::fromMSecsSinceEpoch(minute);
      add(minute, at.time().hour() * 60 + at.time().minute(), at.date());
    }
    t = stop;
  }
  return s;
}

template <typename T>
QString ArrayText(const std::vector<T>& values) {
  QStringList items;
  items.reserve(static_cast<qsizetype>(values.size()));
  for (const T& v : values) items << QString::number(v);
  return QLatin1Char('{') + items.join(QLatin1Char(',')) + QLatin1Char('}');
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
      if (begun && !sqlite) {
        QSqlQuery(db).exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
        // The server's sums of a year of runs fit in its memory (its planner, which cannot
        // foresee how few groups the runs make, would sort a million runs to sum them instead),
        // and its compiling of them to machine code costs more than it saves.
        QSqlQuery(db).exec(QStringLiteral("SET LOCAL work_mem = '128MB'"));
        QSqlQuery(db).exec(QStringLiteral("SET LOCAL enable_sort = off"));
        QSqlQuery(db).exec(QStringLiteral("SET LOCAL jit = off"));
      }
    }
    ~ReadTransaction() {
      if (begun) db.rollback();
    }
  } transaction(db, sqlite);
  // The line database's server keeps the facts of the runs a report reads with their box
  // results counted (run_facts), the station database has them in its runs.
  const QString runsTable = sqlite ? QStringLiteral("runs r") : QStringLiteral("run_facts r");
  RunFilter filter = FilterOf(query);
  const bool otherConditions = !filter.empty();
  std::set<QString> simulatedStations;  // the lowest and highest station of the runs left out
  RunFilter simulatedOnly = filter;
  simulatedOnly.conditions << SimulatedCondition(SimulatedRuns::Only, sqlite);
  if (query.simulated == SimulatedRuns::Exclude) {
    // How many runs on a simulated bench the other conditions took, which this report leaves out.
    QSqlQuery q(db);
    if (!Run(q, QStringLiteral("SELECT count(*), min(r.station), max(r.station) FROM ") + runsTable + simulatedOnly.where(),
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

  LocalDays localDays;
  d.timeOfDay = TimeOfDayRows(query.shiftStartMinutes);
  std::vector<qint64> timeOfDayMs(d.timeOfDay.size(), 0);
  qint64 timedMs = 0;
  std::map<QDate, VerdictCounts> days;
  std::map<GroupKey, VerdictCounts> groups;
  std::map<std::pair<std::optional<QString>, int>, std::vector<double>> runSeconds;  // of each run, one at a time
  // The middle run time of each: the mean of the two middle ones (one and the same of an odd
  // number of runs).
  struct Middle {
    qint64 runs = 0;
    double lower = 0;
    double upper = 0;
  };
  std::map<std::pair<std::optional<QString>, int>, Middle> runMedians;
  std::set<QString> stations;  // of the runs chosen
  const auto addRuns = [&](const RunGroup& g) {
    d.runs += g.runs;
    d.firstStartMs = d.firstStartMs ? std::min(*d.firstStartMs, g.firstStartMs) : g.firstStartMs;
    d.lastEndMs = d.lastEndMs ? std::max(*d.lastEndMs, g.lastEndMs) : g.lastEndMs;
    // A run ended from outside was cut short: its time says nothing of how long a run takes.
    if (g.interrupted) d.throughput.interruptedRuns += g.runs;
    TimeOfDayRow& timeOfDay = d.timeOfDay[g.timeOfDay];
    timeOfDay.runs += g.runs;
    timeOfDay.counts += g.counts;
    if (g.timed) {
      d.throughput.chips += g.timedChips;
      timedMs += g.timedMs;
      timeOfDay.runChips += g.timedChips;
      timeOfDayMs[g.timeOfDay] += g.timedMs;
    }
    days[g.date] += g.counts;
    stations.insert(g.lowStation);
    stations.insert(g.highStation);
    switch (query.by) {
      case ReportBy::Image:
      case ReportBy::Job: {
        GroupKey key = KeyOf(g.key);
        key.sha256 = g.sha256;
        groups[key] += g.counts;
        break;
      }
      case ReportBy::Operator:
      case ReportBy::WorkOrder:
      case ReportBy::Station: groups[KeyOf(g.key)] += g.counts; break;
      default: break;
    }
  };
  const QString runCounts = QStringLiteral(
      "count(b.run_id) AS boxes, "
      "coalesce(sum(CASE WHEN b.verdict = 'pass' THEN 1 ELSE 0 END), 0) AS pass, "
      "coalesce(sum(CASE WHEN b.verdict = 'fail' THEN 1 ELSE 0 END), 0) AS fail, "
      "coalesce(sum(CASE WHEN b.verdict = 'not_reopened' THEN 1 ELSE 0 END), 0) AS not_reopened, "
      "coalesce(sum(CASE WHEN b.verdict = 'interrupted' THEN 1 ELSE 0 END), 0) AS interrupted, ");

  // The line database's server sums the runs itself, by the local day and the part of the day
  // of their start and by everything else the report keeps of a run, and finds the median
  // time of the runs of each image and number of boxes: the program reads as many rows as
  // there are groups, whatever the number of runs. The days are found here (the server's time
  // zone may not be the program's) and given to the server as the segments of the span.
  DaySegments segments;
  if (!sqlite) {
    QSqlQuery span(db);
    if (!Run(span, QStringLiteral("SELECT min(r.started_ms), max(r.started_ms) FROM run_facts r") + filter.where(), filter.values,
             error))
      return false;
    if (span.next() && !span.value(0).isNull())
      segments = SegmentsOf(span.value(0).toLongLong(), span.value(1).toLongLong(), kMostDaySegments);
    if (span.lastError().isValid()) {
      if (error) *error = SqlError(span);
      return false;
    }
    span.finish();
  }
  if (!segments.starts.empty()) {
    std::vector<int> partOfMinute(24 * 60);
    for (int m = 0; m < 24 * 60; ++m) partOfMinute[static_cast<size_t>(m)] = static_cast<int>(TimeOfDayIndex(d.timeOfDay, m));
    QString keys = QStringLiteral("NULL::text AS k1, NULL::text AS k2");
    switch (query.by) {
      case ReportBy::Image: keys = QStringLiteral("r.image_file AS k1, r.image_sha256 AS k2"); break;
      case ReportBy::Operator: keys = QStringLiteral("r.operator AS k1, NULL::text AS k2"); break;
      case ReportBy::WorkOrder: keys = QStringLiteral("r.work_order AS k1, NULL::text AS k2"); break;
      case ReportBy::Station: keys = QStringLiteral("r.station AS k1, NULL::text AS k2"); break;
      case ReportBy::Job: keys = QStringLiteral("r.job_name AS k1, r.job_revision AS k2"); break;
      default: break;
    }
    QVariantList values{ArrayText(segments.starts), ArrayText(segments.minutes), ArrayText(partOfMinute)};
    values += filter.values;
    QSqlQuery grouped(db);
    if (!Run(grouped,
             QStringLiteral("WITH seg AS (SELECT ?::bigint[] AS start, ?::int[] AS minute, ?::int[] AS part), "
                            "pr AS NOT MATERIALIZED (SELECT r.started_ms, r.ended_ms, r.run_end = 'interrupted' AS intr, r.station, ") +
                 keys +
                 // A run's counts as 4-byte numbers (a run has at most some thousand boxes):
                 // the server sums those in 8-byte ones, not in its slower numeric type.
                 QStringLiteral(", nullif(r.image_file, '') AS img, r.boxes::int AS boxes, r.pass::int AS pass, "
                                "r.fail::int AS fail, r.not_reopened::int AS not_reopened, r.interrupted::int AS interrupted, "
                                "width_bucket(r.started_ms, (SELECT start FROM seg)) AS s, "
                                "r.ended_ms IS NOT NULL AND r.ended_ms >= r.started_ms AND r.run_end <> 'interrupted' AS timed "
                                "FROM run_facts r") +
                 filter.where() +
                 QStringLiteral(
                     "), "
                     // The timed runs of each image and number of boxes counted by length, and
                     // the ranks each length takes in their order: the one or two in the middle.
                     "lengths AS (SELECT img, boxes, ended_ms - started_ms AS ms, count(*) AS k FROM pr "
                     "WHERE timed AND boxes > 0 GROUP BY 1, 2, 3), "
                     "ranks AS (SELECT img, boxes, ms, k, (sum(k) OVER (PARTITION BY img, boxes ORDER BY ms))::bigint AS upto, "
                     "(sum(k) OVER (PARTITION BY img, boxes))::bigint AS n FROM lengths) "
                     "SELECT 0 AS kind, s::bigint, "
                     "((SELECT part FROM seg))[((SELECT minute FROM seg))[s] + (started_ms - ((SELECT start FROM seg))[s]) / 60000 + 1]::bigint, "
                     "intr, timed, k1, k2, count(*), coalesce(sum(boxes) FILTER (WHERE timed), 0)::bigint, "
                     "coalesce(sum(ended_ms - started_ms) FILTER (WHERE timed), 0)::bigint, sum(pass)::bigint, "
                     "sum(fail)::bigint, sum(not_reopened)::bigint, sum(interrupted)::bigint, min(started_ms), "
                     "max(coalesce(ended_ms, started_ms)), min(station), max(station) "
                     "FROM pr GROUP BY 2, 3, 4, 5, 6, 7 "
                     "UNION ALL SELECT 1, boxes, upto - k + 1, NULL, NULL, img, NULL, n, upto, ms, NULL, NULL, NULL, NULL, NULL, "
                     "NULL, NULL, NULL FROM ranks WHERE upto >= n / 2 AND upto - k + 1 <= n / 2 + 1"),
             values, error))
      return false;
    while (grouped.next()) {
      if (grouped.value(0).toInt() == 1) {
        // A length of the runs of an image and number of boxes, and the ranks it takes: the
        // middle one of an odd number, or either of the two middle ones of an even number.
        const QString image = grouped.value(5).toString();
        Middle& m = runMedians[{image.isEmpty() ? std::nullopt : std::optional<QString>(image), grouped.value(1).toInt()}];
        m.runs = grouped.value(7).toLongLong();
        const qint64 from = grouped.value(2).toLongLong();
        const qint64 to = grouped.value(8).toLongLong();
        const double seconds = static_cast<double>(grouped.value(9).toLongLong()) / 1000.0;
        const qint64 upper = m.runs / 2 + 1;
        const qint64 lower = m.runs % 2 == 1 ? upper : m.runs / 2;
        if (from <= lower && lower <= to) m.lower = seconds;
        if (from <= upper && upper <= to) m.upper = seconds;
        continue;
      }
      const qint64 segment = grouped.value(1).toLongLong() - 1;
      if (segment < 0 || segment >= static_cast<qint64>(segments.dates.size())) {
        if (error) *error = QStringLiteral("a run's start outside the span of the runs");
        return false;
      }
      RunGroup g;
      g.date = segments.dates[static_cast<size_t>(segment)];
      g.timeOfDay = static_cast<size_t>(std::clamp<qint64>(grouped.value(2).toLongLong(), 0, static_cast<qint64>(d.timeOfDay.size()) - 1));
      g.interrupted = grouped.value(3).toBool();
      g.timed = grouped.value(4).toBool();
      g.key = grouped.value(5).toString();
      g.sha256 = grouped.value(6).toString();
      g.runs = grouped.value(7).toLongLong();
      g.timedChips = grouped.value(8).toLongLong();
      g.timedMs = grouped.value(9).toLongLong();
      g.counts.pass = grouped.value(10).toLongLong();
      g.counts.fail = grouped.value(11).toLongLong();
      g.counts.notReopened = grouped.value(12).toLongLong();
      g.counts.interrupted = grouped.value(13).toLongLong();
      g.firstStartMs = grouped.value(14).toLongLong();
      g.lastEndMs = grouped.value(15).toLongLong();
      g.lowStation = grouped.value(16).toString();
      g.highStation = grouped.value(17).toString();
      addRuns(g);
    }
    if (grouped.lastError().isValid()) {
      if (error) *error = SqlError(grouped);
      return false;
    }
    grouped.finish();
  } else {
    // One row per run, with its box results counted; the runs in the order of the table, each
    // run's boxes found through the index of box results by run.
    QSqlQuery runs(db);
    if (!Run(runs,
             QStringLiteral("SELECT r.started_ms, r.ended_ms, r.image_file, r.image_sha256, r.operator, r.work_order, ") + runCounts +
                 // The job only when the runs are grouped by it: its columns, read from every run,
                 // cost the other reports some 7 % (0.99 s against 0.92 s for a million box rows).
                 QStringLiteral("r.station, r.run_end") +
                 (query.by == ReportBy::Job ? QStringLiteral(", r.job_name, r.job_revision") : QString()) +
                 QStringLiteral(" FROM runs r LEFT JOIN boxes b ON b.run_id = r.run_id") + filter.where() +
                 (sqlite ? QStringLiteral(" GROUP BY r.rowid") : QStringLiteral(" GROUP BY r.run_id")),
             filter.values, error))
      return false;
    while (runs.next()) {
      RunGroup g;
      const qint64 started = runs.value(0).toLongLong();
      const bool ended = !runs.value(1).isNull();
      const qint64 end = ended ? runs.value(1).toLongLong() : started;
      const QString image = runs.value(2).toString();
      const int boxes = runs.value(6).toInt();
      g.counts.pass = runs.value(7).toLongLong();
      g.counts.fail = runs.value(8).toLongLong();
      g.counts.notReopened = runs.value(9).toLongLong();
      g.counts.interrupted = runs.value(10).toLongLong();
      g.firstStartMs = started;
      g.lastEndMs = end;
      g.interrupted = runs.value(12).toString() == QLatin1String("interrupted");
      g.timed = ended && end >= started && !g.interrupted;
      if (g.timed) {
        g.timedChips = boxes;
        g.timedMs = end - started;
        if (boxes > 0)
          runSeconds[{image.isEmpty() ? std::nullopt : std::optional<QString>(image), boxes}].push_back(
              static_cast<double>(end - started) / 1000.0);
      }
      g.timeOfDay = TimeOfDayIndex(d.timeOfDay, localDays.minuteOfDay(started));
      g.date = localDays.dateOf(started);
      g.lowStation = g.highStation = runs.value(11).toString();
      switch (query.by) {
        case ReportBy::Image:
          g.key = image;
          g.sha256 = runs.value(3).toString();
          break;
        case ReportBy::Operator: g.key = runs.value(4).toString(); break;
        case ReportBy::WorkOrder: g.key = runs.value(5).toString(); break;
        case ReportBy::Station: g.key = runs.value(11).toString(); break;
        case ReportBy::Job:
          g.key = runs.value(13).toString();
          g.sha256 = runs.value(14).toString();
          break;
        default: break;
      }
      addRuns(g);
    }
    if (runs.lastError().isValid()) {
      if (error) *error = SqlError(runs);
      return false;
    }
    runs.finish();
  }
  d.throughput.runHours = static_cast<double>(timedMs) / kMsPerHour;
  for (size_t i = 0; i < d.timeOfDay.size(); ++i) d.timeOfDay[i].runHours = static_cast<double>(timeOfDayMs[i]) / kMsPerHour;

  // The box results by box, verdict and error code (all of them in the order of their index),
  // and the numbers each box had on the screen: its slots. A box is its station's location id
  // (location ids repeat from PC to PC): by station and location id, each run's station with
  // its boxes, where the records hold more than one station; the box results of a single
  // station are read from their index alone.
  for (const QString& station : simulatedStations) stations.insert(station);
  const bool oneStation = stations.size() <= 1;
  const QString onlyStation = stations.empty() ? QString() : *stations.begin();
  // The boxes of more than one station are read with their runs' stations: on the line
  // database's server in one pass over the runs chosen (all box results less the simulated
  // ones would be two passes over the box results).
  if (!sqlite && !oneStation) passes = {{filter, 1}};
  std::map<std::tuple<QString, QString, QString, QString>, qint64> results;  // station, box, verdict, code
  std::map<std::tuple<QString, QString, int>, qint64> slotRows;              // station, box, slot
  if (!sqlite && !segments.starts.empty()) {
    // The line database's server keeps the box results of each station's UTC day summed: the
    // whole days of the span are read from those sums, the runs of a part day at either end
    // (of --since, of --until) from the rows.
    constexpr qint64 kMsPerUtcDay = 24 * 3600 * 1000LL;
    const auto floorDay = [](qint64 ms) { return ms >= 0 ? ms / kMsPerUtcDay : -((-ms + kMsPerUtcDay - 1) / kMsPerUtcDay); };
    const std::optional<qint64> firstWhole = query.sinceMs ? std::optional<qint64>(floorDay(*query.sinceMs - 1) + 1) : std::nullopt;
    const std::optional<qint64> endWhole = query.untilMs ? std::optional<qint64>(floorDay(*query.untilMs)) : std::nullopt;
    const bool wholeDays = !firstWhole || !endWhole || *firstWhole < *endWhole;
    passes.clear();
    if (!wholeDays) {
      passes.push_back({filter, 1});
    } else if (firstWhole || endWhole) {
      RunFilter ends = filter;
      QStringList outside;
      if (firstWhole) {
        outside << QStringLiteral("r.started_ms < ?");
        ends.values << *firstWhole * kMsPerUtcDay;
      }
      if (endWhole) {
        outside << QStringLiteral("r.started_ms >= ?");
        ends.values << *endWhole * kMsPerUtcDay;
      }
      ends.conditions << QLatin1Char('(') + outside.join(QStringLiteral(" OR ")) + QLatin1Char(')');
      passes.push_back({ends, 1});
    }
    if (wholeDays) {
      RunFilter days = FilterOf(query, false);
      if (const QString c = SimulatedCondition(query.simulated, false); !c.isEmpty()) days.conditions << c;
      if (firstWhole) {
        days.conditions << QStringLiteral("r.day >= ?");
        days.values << *firstWhole;
      }
      if (endWhole) {
        days.conditions << QStringLiteral("r.day < ?");
        days.values << *endWhole;
      }
      QSqlQuery sums(db);
      if (!Run(sums,
               QStringLiteral("SELECT r.station, r.location_id, r.verdict, r.error_code, r.slot, sum(r.results)::bigint "
                              "FROM day_box_results r") +
                   days.where() + QStringLiteral(" GROUP BY 1, 2, 3, 4, 5"),
               days.values, error))
        return false;
      while (sums.next()) {
        const QString station = oneStation ? onlyStation : sums.value(0).toString();
        const qint64 n = sums.value(5).toLongLong();
        results[{station, sums.value(1).toString(), sums.value(2).toString(), sums.value(3).toString()}] += n;
        slotRows[{station, sums.value(1).toString(), sums.value(4).toInt()}] += n;
      }
      if (sums.lastError().isValid()) {
        if (error) *error = SqlError(sums);
        return false;
      }
      sums.finish();
    }
  }
  const auto stationBoxesOf = [&](const RunFilter& f) {
    return oneStation ? boxesOf(f)
           : sqlite   ? QStringLiteral("runs r CROSS JOIN boxes b ON b.run_id = r.run_id") + f.where()
                      : QStringLiteral("runs r JOIN boxes b ON b.run_id = r.run_id") + f.where();
  };
  const QString stationColumn = oneStation ? QStringLiteral("'', ") : QStringLiteral("r.station, ");
  const QString stationGroup = oneStation ? QString() : QStringLiteral("r.station, ");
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
  for (auto& [key, seconds] : runSeconds) {
    const auto runs = static_cast<qint64>(seconds.size());
    const double median = Median(std::move(seconds));
    runMedians[key] = {runs, median, median};
  }
  for (const auto& [key, m] : runMedians) d.runTimes.push_back({key.first, key.second, m.runs, (m.lower + m.upper) / 2});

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
    default: d.groups = Rows(groups, query.by); break;
  }
  if (sqlite) {
    // The station's sockets as they stand, in the same read.
    QSqlQuery sockets(db);
    if (!sockets.exec(QStringLiteral("SELECT serial_number, insertions, replaced_ms FROM sockets ORDER BY serial_number"))) {
      if (error) *error = SqlError(sockets);
      return false;
    }
    while (sockets.next()) {
      SocketRow s;
      s.serialNumber = sockets.value(0).toString();
      s.insertions = sockets.value(1).toLongLong();
      if (!sockets.value(2).isNull()) s.replacedMs = sockets.value(2).toLongLong();
      d.sockets.push_back(std::move(s));
    }
  }
  *out = std::move(d);
  return true;
}

}  // namespace kesto
