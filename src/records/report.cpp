/*
 * Turns the words a person gives a report (period, grouping, shift times, treatment of simulated
 * runs) into values, and computes the figures the report shows. The parsers return nothing for
 * text they cannot take, and those for times and shifts also fill an optional error text. Shift
 * starts go from ParseShiftStarts through TimeOfDayRows to TimeOfDayIndex, which relies on their
 * ascending order. Verdict counts are summed first and FlagBoxes then judges the boxes from them,
 * with BinomialUpperTail as its test. Nothing here keeps state between calls or reads the
 * database.
 */
#include "records/report.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <map>

namespace kesto {
namespace {

constexpr qint64 kMsPerDay = 24LL * 60 * 60 * 1000;
constexpr qint64 kMaxDaysBack = 100000;

struct ByName {
  ReportBy by;
  const char* name;
};
// Read in both directions, by ParseReportBy and ReportByName. A grouping without a row here cannot
// be parsed and has an empty name.
constexpr ByName kByNames[] = {{ReportBy::Day, "day"},         {ReportBy::Box, "box"},
                               {ReportBy::Image, "image"},     {ReportBy::Error, "error"},
                               {ReportBy::Operator, "operator"}, {ReportBy::WorkOrder, "work-order"},
                               {ReportBy::Station, "station"}, {ReportBy::Job, "job"}};

// Midnight of the local time zone, so two successive midnights can be 23 or 25 hours apart when
// the clocks change. That is why callers step with addDays and not with kMsPerDay.
qint64 LocalMidnightMs(const QDate& date) {
  return QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
}

}  // namespace

std::optional<SimulatedRuns> ParseSimulatedRuns(const QString& text) {
  // Compares with SimulatedRunsName so that the words exist in one place; a new choice must be
  // added to this list as well. The match is exact, case included.
  for (const SimulatedRuns w : {SimulatedRuns::Exclude, SimulatedRuns::Include, SimulatedRuns::Only})
    if (text == SimulatedRunsName(w)) return w;
  return std::nullopt;
}

QString SimulatedRunsName(SimulatedRuns which) {
  switch (which) {
    case SimulatedRuns::Exclude: return QStringLiteral("exclude");
    case SimulatedRuns::Include: return QStringLiteral("include");
    case SimulatedRuns::Only: return QStringLiteral("only");
  }
  return {};
}

std::optional<ReportBy> ParseReportBy(const QString& text) {
  for (const ByName& b : kByNames)
    if (text == QLatin1String(b.name)) return b.by;
  return std::nullopt;
}

QString ReportByName(ReportBy by) {
  for (const ByName& b : kByNames)
    if (b.by == by) return QString::fromLatin1(b.name);
  return {};
}

// With `until`, a whole day gives the midnight after it: "2026-12-01" becomes the start of
// 2026-12-02, an end bound that takes in the full day. A day count or a date with a time is one
// exact moment, the same for both bounds.
std::optional<qint64> ParseReportTime(const QString& text, bool until, const QDateTime& now, QString* error) {
  const QString t = text.trimmed();
  const QDate today = now.toLocalTime().date();
  if (t == QLatin1String("today")) return LocalMidnightMs(until ? today.addDays(1) : today);
  static const QRegularExpression daysBack(QStringLiteral("^(\\d{1,6})d$"));
  if (const QRegularExpressionMatch m = daysBack.match(t); m.hasMatch()) {
    const qint64 days = m.captured(1).toLongLong();
    // Counted back from this very moment, not from midnight. The pattern lets through up to
    // 999999; a count above kMaxDaysBack falls through to the error below.
    if (days <= kMaxDaysBack) return now.toMSecsSinceEpoch() - days * kMsPerDay;
  }
  static const QRegularExpression dateOnly(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
  if (dateOnly.match(t).hasMatch()) {
    // The pattern checks only the shape: 2026-02-30 passes it, is no valid date and ends in the
    // error.
    const QDate date = QDate::fromString(t, QStringLiteral("yyyy-MM-dd"));
    if (date.isValid()) return LocalMidnightMs(until ? date.addDays(1) : date);
  } else {
    for (const char* format : {"yyyy-MM-ddTHH:mm:ss", "yyyy-MM-ddTHH:mm"}) {
      const QDateTime dt = QDateTime::fromString(t, QString::fromLatin1(format));
      if (dt.isValid()) return QDateTime(dt.date(), dt.time()).toMSecsSinceEpoch();
    }
  }
  if (error)
    *error = QStringLiteral("\"%1\" is no date: use \"today\", a number of days such as \"7d\", or a date such as "
                            "\"2026-12-01\" (or \"2026-12-01T08:00\")")
                 .arg(text);
  return std::nullopt;
}

std::optional<std::vector<int>> ParseShiftStarts(const QString& text, QString* error) {
  static const QRegularExpression clock(QStringLiteral("^(\\d{1,2}):(\\d{2})$"));
  std::vector<int> starts;
  const auto fail = [&](const QString& reason) {
    if (error) *error = reason;
    return std::nullopt;
  };
  for (const QString& part : text.split(QLatin1Char(','))) {
    const QString t = part.trimmed();
    const QRegularExpressionMatch m = clock.match(t);
    // -1 stands for text that is not of the form, so the range check below refuses it too, an
    // empty part between two commas included.
    const int hour = m.hasMatch() ? m.captured(1).toInt() : -1;
    const int minute = m.hasMatch() ? m.captured(2).toInt() : -1;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
      return fail(QStringLiteral("\"%1\" is no time of day: give the shifts' start times as HH:MM, such as "
                                 "06:00,14:00,22:00")
                      .arg(t));
    const int at = hour * 60 + minute;
    // Compared as minutes, so "6:00" and "06:00" (both 360) count as the same start.
    if (std::find(starts.begin(), starts.end(), at) != starts.end())
      return fail(QStringLiteral("%1 is given twice").arg(t));
    starts.push_back(at);
  }
  if (starts.size() < 2)
    return fail(QStringLiteral("give at least two start times, such as 06:00,18:00 (one is the whole day)"));
  std::sort(starts.begin(), starts.end());
  return starts;
}

QString TimeOfDayRow::key() const {
  const auto clock = [](int minutes) {
    return QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
  };
  return clock(fromMinute) + QLatin1Char('-') + clock(toMinute);
}

std::vector<TimeOfDayRow> TimeOfDayRows(const std::vector<int>& shiftStartMinutes) {
  std::vector<TimeOfDayRow> rows;
  if (shiftStartMinutes.empty()) {
    for (int h = 0; h < 24; ++h) {
      TimeOfDayRow row;
      row.fromMinute = h * 60;
      // The last hour ends at 1440, which key() writes as "23:00-24:00".
      row.toMinute = (h + 1) * 60;
      rows.push_back(row);
    }
    return rows;
  }
  for (size_t i = 0; i < shiftStartMinutes.size(); ++i) {
    TimeOfDayRow row;
    row.fromMinute = shiftStartMinutes[i];
    // Each shift ends where the next starts, and the last wraps round to the first: 360, 840, 1320
    // give 06:00-14:00, 14:00-22:00 and 22:00-06:00, whose toMinute is below its fromMinute.
    row.toMinute = shiftStartMinutes[(i + 1) % shiftStartMinutes.size()];
    rows.push_back(row);
  }
  return rows;
}

// `rows` must not be empty and must ascend by fromMinute. With starts 360, 840 and 1320, minute
// 900 gives index 1, while 330 (05:30) gives index 2.
size_t TimeOfDayIndex(const std::vector<TimeOfDayRow>& rows, int minuteOfDay) {
  // The last row that starts at or before the minute; before the first start, the last row
  // (the shift that runs past midnight).
  size_t index = rows.size() - 1;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].fromMinute <= minuteOfDay) index = i;
  return index;
}

std::optional<double> VerdictCounts::yield() const {
  // No value rather than 0, so that "nothing to judge" stays apart from "all failed".
  if (chipsWithVerdict() == 0) return std::nullopt;
  return static_cast<double>(pass) / static_cast<double>(chipsWithVerdict());
}

// By the rule texts below, 90 pass, 10 fail and 20 interrupted give a yield of 0.9 but a
// first-pass yield of 90 / 120 = 0.75.
std::optional<double> VerdictCounts::firstPassYield() const {
  if (total() == 0) return std::nullopt;
  return static_cast<double>(pass) / static_cast<double>(total());
}

// A verdict other than these four is left out of every count.
void VerdictCounts::add(const QString& verdict, qint64 n) {
  if (verdict == QLatin1String("pass"))
    pass += n;
  else if (verdict == QLatin1String("fail"))
    fail += n;
  else if (verdict == QLatin1String("not_reopened"))
    notReopened += n;
  else if (verdict == QLatin1String("interrupted"))
    interrupted += n;
}

VerdictCounts& VerdictCounts::operator+=(const VerdictCounts& o) {
  pass += o.pass;
  fail += o.fail;
  notReopened += o.notReopened;
  interrupted += o.interrupted;
  return *this;
}

// The chance of at least k failures among n chips when each fails with probability p: k = 2, n =
// 3, p = 0.5 gives 3/8 + 1/8 = 0.5. The early returns also keep p = 0 and p = 1 away from the
// logarithms.
double BinomialUpperTail(qint64 k, qint64 n, double p) {
  if (k <= 0) return 1.0;
  if (k > n) return 0.0;
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return 1.0;
  // Summed in logarithms from k up, while the terms still count.
  const double logP = std::log(p);
  const double logQ = std::log1p(-p);
  const auto logTerm = [&](qint64 i) {
    return std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(i) + 1) -
           std::lgamma(static_cast<double>(n - i) + 1) + static_cast<double>(i) * logP +
           static_cast<double>(n - i) * logQ;
  };
  const double mode = std::floor((static_cast<double>(n) + 1) * p);
  double sum = 0;
  for (qint64 i = k; i <= n; ++i) {
    const double term = std::exp(logTerm(i));
    sum += term;
    // Terms grow up to the mode, so a tiny one before it must not end the sum. Past it they
    // shrink, and one this small no longer changes a double.
    if (static_cast<double>(i) > mode && term < sum * 1e-17) break;
  }
  return std::min(1.0, sum);
}

// Each box is measured against the other boxes of its own station, so the station totals must be
// complete before the second pass. If 10 of 400 chips failed and the box has 6 of 100, the others'
// rate is 4 / 300.
void FlagBoxes(std::vector<BoxYield>& boxes) {
  std::map<QString, std::pair<qint64, qint64>> stations;  // failures, chips
  for (const BoxYield& b : boxes) {
    stations[b.station].first += b.counts.fail;
    stations[b.station].second += b.counts.chipsWithVerdict();
  }
  for (BoxYield& b : boxes) {
    const auto [allFail, allChips] = stations.at(b.station);
    const qint64 chips = b.counts.chipsWithVerdict();
    const qint64 otherChips = allChips - chips;
    const qint64 otherFail = allFail - b.counts.fail;
    b.othersFailureRate = otherChips > 0 ? static_cast<double>(otherFail) / static_cast<double>(otherChips) : 0.0;
    // A box with no others to compare with gets 1 and is not flagged. When the others had no
    // failure at all, a single failure already gives 0, and the minimum counts below keep that
    // from flagging a box too early.
    b.pValue = otherChips > 0 ? BinomialUpperTail(b.counts.fail, chips, b.othersFailureRate) : 1.0;
    b.flagged = otherChips > 0 && chips >= kFlagMinChips && b.counts.fail >= kFlagMinFailures && b.pValue < kFlagAlpha;
  }
}

QString BoxName(const std::vector<BoxYield>& boxes, const BoxYield& box) {
  // The station is put in front only when the list holds boxes of another station.
  for (const BoxYield& b : boxes)
    if (b.station != box.station) return box.station + QLatin1Char(' ') + box.locationId;
  return box.locationId;
}

// Takes a copy because nth_element reorders it. For 4, 1, 3, 2 the upper middle is 3, the largest
// value left before it is 2, and the result is 2.5. An empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

QString YieldRuleText() { return QStringLiteral("yield = pass / (pass + fail)"); }

QString FirstPassYieldRuleText() {
  return QStringLiteral(
      "first-pass yield = pass / all box results (pass + fail + not_reopened + interrupted); every box result "
      "counts as an attempt of its own");
}

// Filled from the constants FlagBoxes tests with, so the printed limits follow them.
QString FlagRuleText() {
  return QStringLiteral(
             "a box is flagged when it has at least %1 results of pass or fail and at least %2 failures, and the "
             "one-sided binomial test of its failures against the failure rate of all other boxes gives p < %3")
      .arg(kFlagMinChips)
      .arg(kFlagMinFailures)
      .arg(kFlagAlpha);
}

QString ScreenNumbers(const std::vector<int>& slotNumbers) {
  QStringList out;
  for (int s : slotNumbers) out << QStringLiteral("KESTO: %1").arg(s);
  return out.join(QStringLiteral(", "));
}

}  // namespace kesto
