#pragma once
// Yield reports over the station database: what a production engineer asks of the runs on
// record. A ReportQuery (time range, image, grouping) is answered by one ReportData value,
// read by the queries of report_queries.cpp; every output format (report_format.h) is
// written from that one value, so the formats never disagree.
//
// Definitions (also in kesto-cli --help and the README):
// - Box results: one per box row of a run; a chip's result. Verdicts "pass", "fail",
//   "not_reopened", "interrupted".
// - Yield = pass / (pass + fail): of the chips that got a verdict of their own.
// - First-pass yield = pass / (pass + fail + not_reopened + interrupted): the share of all
//   box results that passed at once. Box rows carry no chip identity, so every row counts as
//   an attempt of its own: a chip that is tried again after a failure adds a non-pass row and
//   then a pass row.
// - Failures (the Pareto): every box result that is not a pass, by its error code; a result
//   without an error code counts under its verdict ("fail", "not_reopened", "interrupted").
// - A box is a station's location id (location ids repeat from PC to PC): every per-box
//   figure is of one station's box. A box is flagged when its yield is significantly below
//   its station's: it has at least kFlagMinChips results of pass or fail and at least
//   kFlagMinFailures failures, and the one-sided binomial test of its failures against the
//   failure rate of all other boxes of its station together gives p < kFlagAlpha
//   (P(X >= failures) for X ~ Binomial(chips, rate)).

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace kesto {

enum class ReportBy { None, Day, Box, Image, Error, Operator, WorkOrder, Station, Job };

// Which runs on a simulated bench a report takes: none (the default: they are no production),
// all of them beside the others, or only them.
enum class SimulatedRuns { Exclude, Include, Only };
// "exclude", "include", "only"; nullopt for anything else.
std::optional<SimulatedRuns> ParseSimulatedRuns(const QString& text);
QString SimulatedRunsName(SimulatedRuns which);

inline constexpr double kFlagAlpha = 0.01;
inline constexpr qint64 kFlagMinChips = 20;
inline constexpr qint64 kFlagMinFailures = 3;

struct ReportQuery {
  std::optional<qint64> sinceMs;  // runs started at or after, UTC milliseconds
  std::optional<qint64> untilMs;  // runs started before
  QString image;                  // a file name, or the start of a SHA-256 in hex
  QString station;                // the runs of this station only; empty: every station
  SimulatedRuns simulated = SimulatedRuns::Exclude;
  ReportBy by = ReportBy::None;
  // The shifts' start times, minutes after local midnight, ascending: the figures over the
  // time of day are per shift (each to the next start, the last past midnight to the first).
  // Empty: per hour of the day.
  std::vector<int> shiftStartMinutes;
};

// "day", "box", "image", "error", "operator", "work-order", "station", "job"; nullopt for anything else.
std::optional<ReportBy> ParseReportBy(const QString& text);
QString ReportByName(ReportBy by);

// A --since or --until value in UTC milliseconds: "today" (local midnight), "Nd" (N days
// before `now`), a local date "yyyy-MM-dd" or date and time "yyyy-MM-ddTHH:mm[:ss]". A date
// given as --until takes in the whole day (up to the next local midnight). Nullopt with the
// reason in *error.
std::optional<qint64> ParseReportTime(const QString& text, bool until, const QDateTime& now, QString* error);

// A --shift value: the shifts' start times "HH:MM,HH:MM,..." (at least two, each once, in any
// order), as minutes after midnight, ascending. Nullopt with the reason in *error.
std::optional<std::vector<int>> ParseShiftStarts(const QString& text, QString* error);

// The start of a SHA-256 (at least this many hex digits) matches an image by its hash.
inline constexpr int kImageShaPrefixMin = 6;

struct VerdictCounts {
  qint64 pass = 0;
  qint64 fail = 0;
  qint64 notReopened = 0;
  qint64 interrupted = 0;

  qint64 total() const { return pass + fail + notReopened + interrupted; }
  qint64 chipsWithVerdict() const { return pass + fail; }
  // Nullopt when there is nothing to divide by.
  std::optional<double> yield() const;
  std::optional<double> firstPassYield() const;
  void add(const QString& verdict, qint64 n);
  VerdictCounts& operator+=(const VerdictCounts& o);
};

struct ParetoRow {
  QString code;
  QString text;           // what the operator read for it (OperatorErrorText); empty: none
  qint64 count = 0;
  double share = 0;       // of all failures
  double cumulative = 0;  // this row's share and every share above it
};

struct BoxYield {
  QString locationId;
  std::vector<int> slotNumbers;  // the box's numbers on the screen ("KESTO: 5"), smallest first
  VerdictCounts counts;
  double othersFailureRate = 0;  // the failure rate of every other box together
  double pValue = 1;             // P(X >= fail), X ~ Binomial(pass + fail, othersFailureRate)
  bool flagged = false;
  QString station;  // a location id names a box of its station only
};

struct GroupRow {
  QString key;          // day, location id, error code, image file name, operator, work order, station, job name
  bool missing = false;  // the runs had none (no operator, no image name, no job): key is empty
  QString sha256;       // --by image: the image's SHA-256 (empty: none), beside its name in key
  QString revision;     // --by job: the job's revision (empty: none), beside its name in key
  std::vector<int> slotNumbers;  // --by box: the box's numbers on the screen
  QString text;            // --by error: what the operator read for it
  VerdictCounts counts;
};

struct RunTimeRow {
  std::optional<QString> image;  // file name; nullopt: the runs had none
  int boxes = 0;  // box results of the run
  qint64 runs = 0;
  double medianSeconds = 0;
};

struct Throughput {
  qint64 interruptedRuns = 0;  // runs ended from outside: left out of every figure of run time
  qint64 chips = 0;          // box results of runs with an end that were not interrupted
  double runHours = 0;       // the runs' summed time from start to end
  double spanHours = 0;      // from the first run's start to the last run's end
  std::optional<double> chipsPerRunHour;
  std::optional<double> chipsPerSpanHour;
};

// The runs started in one time of the day (an hour, 00:00-01:00 to 23:00-24:00, or a shift)
// on every day of the report, in local time as the days are.
struct TimeOfDayRow {
  int fromMinute = 0;  // after local midnight
  int toMinute = 0;    // the next one's start; 1440 for the day's end; below fromMinute: past midnight
  qint64 runs = 0;
  VerdictCounts counts;   // chips: counts.chipsWithVerdict(), the pass and fail results
  qint64 runChips = 0;    // as Throughput::chips: box results of runs with an end, not interrupted
  double runHours = 0;    // those runs' summed time from start to end
  std::optional<double> chipsPerRunHour;
  // "06:00-14:00"; an hour's end at midnight is "24:00".
  QString key() const;
};

// A box's socket as the station database counts it (records/station_db.h): the insertions
// since its last replacement, by the box bridge's serial number.
struct SocketRow {
  QString serialNumber;
  qint64 insertions = 0;
  std::optional<qint64> replacedMs;  // UTC ms of its last replacement; none: never replaced
};

// From this share of its life on, the reports list a socket as near its life.
inline constexpr int kSocketReportNearPercent = 90;

struct ReportData {
  ReportQuery query;
  qint64 runs = 0;
  qint64 simulatedRunsLeftOut = 0;  // runs on a simulated bench the report leaves out (query.simulated)
  std::optional<qint64> firstStartMs;
  std::optional<qint64> lastEndMs;
  VerdictCounts totals;
  std::vector<ParetoRow> pareto;  // most frequent first
  std::vector<BoxYield> boxes;    // by station, then location id
  Throughput throughput;
  std::vector<RunTimeRow> runTimes;  // by image, then box count
  std::vector<GroupRow> days;        // every day with runs, oldest first (local dates)
  std::vector<GroupRow> groups;      // the --by rows; empty without --by
  // 24 rows by hour of the day, or one row per shift with query.shiftStartMinutes; each run
  // counts in the one its start falls in.
  std::vector<TimeOfDayRow> timeOfDay;
  // Every socket of the station database as it stands (not only the report's runs; none from
  // the line database), by serial number, and the socket life ([Sockets] LifeInsertions) the
  // report was made with (0: none set).
  std::vector<SocketRow> sockets;
  int socketLife = 0;
  // Whether a socket has reached kSocketReportNearPercent of the life (false with none set).
  bool socketNearLife(const SocketRow& socket) const {
    return socketLife > 0 && socket.insertions * 100 >= static_cast<qint64>(socketLife) * kSocketReportNearPercent;
  }
};

// The rows of timeOfDay for `shiftStartMinutes` (empty: the 24 hours), without figures.
std::vector<TimeOfDayRow> TimeOfDayRows(const std::vector<int>& shiftStartMinutes);
// The row of `rows` (from TimeOfDayRows) that a run started `minuteOfDay` minutes after
// local midnight counts in.
size_t TimeOfDayIndex(const std::vector<TimeOfDayRow>& rows, int minuteOfDay);

// The one-sided binomial tail P(X >= k) for X ~ Binomial(n, p).
double BinomialUpperTail(qint64 k, qint64 n, double p);
// Fills in each box's test against the other boxes of its station and its flag.
void FlagBoxes(std::vector<BoxYield>& boxes);
// A box as the reports name it: its location id when every box is of one station, else
// "<station> <location id>".
QString BoxName(const std::vector<BoxYield>& boxes, const BoxYield& box);
// The middle value (the mean of the two middle ones for an even count); 0 when empty.
double Median(std::vector<double> values);

// A box's numbers as the screen showed them: "KESTO: 5", or "KESTO: 2, KESTO: 5" for a box
// that sat in two slotNumbers; empty for none.
QString ScreenNumbers(const std::vector<int>& slotNumbers);

// The text that states the rules, as the formats print it.
QString FlagRuleText();
QString YieldRuleText();
QString FirstPassYieldRuleText();

}  // namespace kesto
