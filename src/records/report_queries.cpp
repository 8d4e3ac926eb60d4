#include "records/report_queries.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace kesto {
namespace {

constexpr double kMsPerHour = 3600.0 * 1000.0;
constexpr int kShortSha = 8;  // hex digits of an image's hash shown beside its name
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

QString OrNone(const QString& text) { return text.isEmpty() ? QStringLiteral("(none)") : text; }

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

 private:
  std::map<qint64, std::pair<QDate, qint64>> days_;  // start -> (date, end)
};

std::vector<GroupRow> Rows(const std::map<QString, VerdictCounts>& groups) {
  std::vector<GroupRow> rows;
  rows.reserve(groups.size());
  for (const auto& [key, counts] : groups) rows.push_back({key, counts});
  return rows;
}

}  // namespace

bool ReadReport(QSqlDatabase& db, const ReportQuery& query, ReportData* out, QString* error) {
  ReportData d;
  d.query = query;
  const RunFilter filter = FilterOf(query);
  // The station database (SQLite) and the line database (PostgreSQL) answer the same
  // questions; where their SQL differs, each gets its own.
  const bool sqlite = db.driverName() == QLatin1String("QSQLITE");
  if (sqlite) QSqlQuery(db).exec(QStringLiteral("PRAGMA mmap_size=%1").arg(kReportMmapBytes));  // refused: only slower

  // One row per run, with its box results counted; the runs in the order of the table, each
  // run's boxes found through the index of box results by run.
  QSqlQuery runs(db);
  if (!Run(runs,
           QStringLiteral("SELECT r.started_ms, r.ended_ms, r.image_file, r.image_sha256, r.operator, r.work_order, "
                          "count(b.run_id), "
                          "coalesce(sum(CASE WHEN b.verdict = 'pass' THEN 1 ELSE 0 END), 0), "
                          "coalesce(sum(CASE WHEN b.verdict = 'fail' THEN 1 ELSE 0 END), 0), "
                          "coalesce(sum(CASE WHEN b.verdict = 'not_reopened' THEN 1 ELSE 0 END), 0), "
                          "coalesce(sum(CASE WHEN b.verdict = 'interrupted' THEN 1 ELSE 0 END), 0), r.station "
                          "FROM runs r LEFT JOIN boxes b ON b.run_id = r.run_id") +
               filter.where() + (sqlite ? QStringLiteral(" GROUP BY r.rowid") : QStringLiteral(" GROUP BY r.run_id")),
           filter.values, error))
    return false;

  LocalDays localDays;
  std::map<QDate, VerdictCounts> days;
  std::map<QString, VerdictCounts> groups;
  std::map<std::pair<QString, int>, std::vector<double>> runSeconds;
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
    if (ended && end >= started) {
      d.throughput.chips += boxes;
      d.throughput.runHours += static_cast<double>(end - started) / kMsPerHour;
      if (boxes > 0) runSeconds[{OrNone(image), boxes}].push_back(static_cast<double>(end - started) / 1000.0);
    }
    days[localDays.dateOf(started)] += c;
    stations.insert(runs.value(11).toString());
    switch (query.by) {
      case ReportBy::Image: {
        const QString sha = runs.value(3).toString();
        groups[sha.isEmpty() ? OrNone(image) : OrNone(image) + QLatin1Char(' ') + sha.left(kShortSha)] += c;
        break;
      }
      case ReportBy::Operator: groups[OrNone(runs.value(4).toString())] += c; break;
      case ReportBy::WorkOrder: groups[OrNone(runs.value(5).toString())] += c; break;
      case ReportBy::Station: groups[OrNone(runs.value(11).toString())] += c; break;
      default: break;
    }
  }
  if (runs.lastError().isValid()) {
    if (error) *error = SqlError(runs);
    return false;
  }
  runs.finish();

  // The box results by box, verdict and error code: all of them in the order of their index;
  // those of some runs from the runs chosen (CROSS JOIN keeps the runs the outer loop, where
  // the planner, without statistics, would look up the run of each of all box results).
  // A box is its station's location id (location ids repeat from PC to PC): by station and
  // location id, each run's station with its boxes; all box results of one station alone
  // from their index, that station's.
  const bool oneStation = filter.empty() && stations.size() == 1;
  QSqlQuery boxes(db);
  if (!Run(boxes,
           (oneStation ? QStringLiteral("SELECT '', ") : QStringLiteral("SELECT r.station, ")) +
               QStringLiteral("b.location_id, b.verdict, coalesce(b.error_code, ''), count(*) FROM ") +
               (oneStation ? QStringLiteral("boxes b")
                : sqlite   ? QStringLiteral("runs r CROSS JOIN boxes b ON b.run_id = r.run_id")
                           : QStringLiteral("runs r JOIN boxes b ON b.run_id = r.run_id")) +
               filter.where() +
               (oneStation ? QStringLiteral(" GROUP BY b.location_id, b.verdict, b.error_code")
                           : QStringLiteral(" GROUP BY r.station, b.location_id, b.verdict, b.error_code")),
           filter.values, error))
    return false;
  std::map<std::pair<QString, QString>, VerdictCounts> byBox;  // by station, location id
  std::map<QString, qint64> failures;
  while (boxes.next()) {
    const QString station = oneStation ? *stations.begin() : boxes.value(0).toString();
    const QString location = boxes.value(1).toString();
    const QString verdict = boxes.value(2).toString();
    const QString code = boxes.value(3).toString();
    const qint64 n = boxes.value(4).toLongLong();
    d.totals.add(verdict, n);
    byBox[{station, location}].add(verdict, n);
    const QString key = code.isEmpty() ? verdict : code;
    if (verdict != QLatin1String("pass")) failures[key] += n;
    if (query.by == ReportBy::Error) groups[key].add(verdict, n);
  }
  if (boxes.lastError().isValid()) {
    if (error) *error = SqlError(boxes);
    return false;
  }
  boxes.finish();

  // The Pareto of the failures.
  qint64 allFailures = 0;
  for (const auto& [code, n] : failures) {
    d.pareto.push_back({code, n, 0, 0});
    allFailures += n;
  }
  std::stable_sort(d.pareto.begin(), d.pareto.end(), [](const ParetoRow& a, const ParetoRow& b) { return a.count > b.count; });
  qint64 running = 0;
  for (ParetoRow& p : d.pareto) {
    running += p.count;
    p.share = static_cast<double>(p.count) / static_cast<double>(allFailures);
    p.cumulative = static_cast<double>(running) / static_cast<double>(allFailures);
  }

  for (const auto& [box, counts] : byBox) d.boxes.push_back({box.second, counts, 0, 1, false, box.first});
  FlagBoxes(d.boxes);

  // Throughput over the span of the runs.
  if (d.firstStartMs && d.lastEndMs) d.throughput.spanHours = static_cast<double>(*d.lastEndMs - *d.firstStartMs) / kMsPerHour;
  if (d.throughput.runHours > 0) d.throughput.chipsPerRunHour = static_cast<double>(d.throughput.chips) / d.throughput.runHours;
  if (d.throughput.spanHours > 0) d.throughput.chipsPerSpanHour = static_cast<double>(d.throughput.chips) / d.throughput.spanHours;
  for (auto& [key, seconds] : runSeconds)
    d.runTimes.push_back({key.first, key.second, static_cast<qint64>(seconds.size()), Median(std::move(seconds))});

  for (const auto& [date, counts] : days) d.days.push_back({date.toString(QStringLiteral("yyyy-MM-dd")), counts});
  switch (query.by) {
    case ReportBy::None: break;
    case ReportBy::Day: d.groups = d.days; break;
    case ReportBy::Box:
      for (const BoxYield& b : d.boxes) d.groups.push_back({BoxName(d.boxes, b), b.counts});
      break;
    default: d.groups = Rows(groups); break;
  }
  *out = std::move(d);
  return true;
}

}  // namespace kesto
