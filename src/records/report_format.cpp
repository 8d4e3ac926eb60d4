/*
 * Turns one finished ReportData into the bytes of a report. RenderReport picks the writer by
 * format: ReportText builds wrapped paragraphs and tables with Wrap and Render, ReportCsv writes
 * one row per figure, ReportJson builds a nested object, and the HTML case goes to ReportHtml. The
 * writers shown here only read the data and keep no state between calls, so their order does not
 * matter. The text form rounds its figures and passes names through Shown, while CSV and JSON
 * carry fractions unrounded. A yield with nothing to divide by is "-" in the text, an empty field
 * in CSV and null in JSON.
 */
#include "records/report_format.h"

#include "base/text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>

namespace kesto {
namespace {

constexpr int kCutColumnMin = 6;  // a cut text column keeps at least this many characters
// Blanks between two neighbouring columns. Render counts them in the table's width, so a table of
// n columns spends n - 1 gaps.
constexpr int kColumnGap = 2;

// Takes a fraction, not a percentage: 0.9876 gives "98.76 %". Without a value it gives "-", which
// keeps "nothing to divide by" apart from a true 0.00 %.
QString Percent(std::optional<double> fraction) {
  return fraction ? QString::number(*fraction * 100.0, 'f', 2) + QStringLiteral(" %") : QStringLiteral("-");
}
QString Number(std::optional<double> x, int decimals) {
  return x ? QString::number(*x, 'f', decimals) : QStringLiteral("-");
}
// With four decimals a tiny p would read as 0.0000, which looks like an impossible event; below
// 1e-4 the bound is written instead.
QString PValue(double p) { return p < 1e-4 ? QStringLiteral("<0.0001") : QString::number(p, 'f', 4); }

// The stored times are UTC milliseconds; the reader gets the local time of the machine that writes
// the report, with the seconds dropped.
QString LocalTime(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The result is at most `width` characters and the "~" counts among them: "abcdefgh" cut to 6
// gives "abcde~". A width of 1 leaves no room for both a character and the mark, so the mark is
// dropped.
QString Cut(const QString& text, int width) {
  if (text.size() <= width) return text;
  if (width <= 1) return text.left(width);
  return text.left(width - 1) + QLatin1Char('~');
}

// Words wrapped to `width`; a word longer than the width is cut.
QStringList Wrap(const QString& text, int width, const QString& indent = {}) {
  // Splitting at blanks and skipping empty parts folds a run of several blanks into one, so the
  // text's own spacing is not kept.
  QStringList lines;
  QString line;
  for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    // The indent stands before the first word of every line, so a word may take only what the
    // indent leaves; otherwise a long word would run past the width.
    const QString w = Cut(word, width - static_cast<int>(indent.size()));
    // The 1 is the blank before the word, and `line` already contains the indent. At width 10,
    // "hello" and "word" share a line (5 + 1 + 4 = 10), while "hello" and "worlds" (12) do not.
    if (!line.isEmpty() && line.size() + 1 + w.size() > width) {
      lines << line;
      line.clear();
    }
    line = line.isEmpty() ? indent + w : line + QLatin1Char(' ') + w;
  }
  // The last line is still open when the words run out. A text without words gives no lines at
  // all, so an empty paragraph leaves no blank line in the report.
  if (!line.isEmpty()) lines << line;
  return lines;
}

// A table before layout, with every cell already formatted as a string. Each row must have exactly
// as many cells as the header, because Render reads the cells by the header's column numbers, and
// textColumn must be one of those columns.
struct Table {
  QStringList header;
  std::vector<QStringList> rows;
  int textColumn = 0;  // the column that is cut first; the others are right-aligned numbers
  int leftColumns = 1;  // the first columns are texts too, aligned left like textColumn
};

// Lays a table out in at most `width` characters, in three steps: natural widths, then a shorter
// text column, then a list of lines per row if even that is too wide.
QStringList Render(const Table& t, int width) {
  const int columns = static_cast<int>(t.header.size());
  std::vector<int> widths(static_cast<size_t>(columns), 0);
  for (int c = 0; c < columns; ++c) {
    // A column is as wide as its longest cell, header included, so a table without rows still gets
    // its header line.
    widths[c] = static_cast<int>(t.header.at(c).size());
    for (const QStringList& row : t.rows) widths[c] = std::max(widths[c], static_cast<int>(row.at(c).size()));
  }
  int total = kColumnGap * (columns - 1);
  for (int w : widths) total += w;
  if (total > width) {
    // `others` is everything except the text column, gaps included. With widths 40, 10 and 10 the
    // total is 64 and others is 24: a width of 50 leaves the text column 26, while a width of 25
    // would leave 1, so it gets the minimum of 6 and the total stays at 30, too wide for a table.
    const int others = total - widths[t.textColumn];
    widths[t.textColumn] = std::max(kCutColumnMin, width - others);
    total = others + widths[t.textColumn];
  }
  QStringList lines;
  // Reached when the number columns and the shortest allowed text column still do not fit. Numbers
  // are not squeezed in a table, since a cut number would read as a different one.
  if (total > width) {
    // Too narrow for a table: every row as its own lines.
    for (const QStringList& row : t.rows) {
      // The text cell heads its row without a column name; the other cells follow indented, each
      // with its header, because no header line is printed in this form.
      lines << Cut(row.at(t.textColumn), width);
      for (int c = 0; c < columns; ++c)
        if (c != t.textColumn)
          lines << Cut(QStringLiteral("  ") + t.header.at(c) + QLatin1Char(':') +
                           (row.at(c).isEmpty() ? QString() : QLatin1Char(' ') + row.at(c)),
                       width);
    }
    return lines;
  }
  const auto line = [&](const QStringList& cells) {
    QString out;
    for (int c = 0; c < columns; ++c) {
      if (c > 0) out += QString(kColumnGap, QLatin1Char(' '));
      // Only the text column can be narrower than its cells here; the other widths are the longest
      // cell, so this leaves those cells whole.
      const QString cell = Cut(cells.at(c), widths[c]);
      // Padding makes each cell fill its column so that the next one starts at the same place in
      // every line. The padding after the last filled cell is then removed, so no line ends in
      // blanks.
      out += c == t.textColumn || c < t.leftColumns ? cell.leftJustified(widths[c]) : cell.rightJustified(widths[c]);
    }
    while (out.endsWith(QLatin1Char(' '))) out.chop(1);
    return out;
  };
  lines << line(t.header);
  for (const QStringList& row : t.rows) lines << line(row);
  return lines;
}

QString N(qint64 n) { return QString::number(n); }

constexpr int kShortSha = 8;  // hex digits of an image's hash the text shows beside its name
const QString kNone = QStringLiteral("(none)");  // the text and HTML forms of a value the runs had none of

// A name from the database or the command line (operator, work order, image, station, box,
// error code, the file read) as the text shows it: control characters escaped, so that the
// report on a terminal shows them and the terminal never obeys them.
QString Shown(const QString& text) { return PrintableText(text); }

// not_reopened and interrupted together as "other", so that a grouping's table fits 80 columns
// with its keys whole; CSV and JSON keep them apart.
QStringList CountsCells(const VerdictCounts& c) {
  // Six cells in the order of the `counts` headers in ReportText; a change to one needs the same
  // change in the other, or figures land under the wrong heading. The total counts the "other"
  // results too, so pass, fail and other add up to it.
  return {N(c.pass), N(c.fail), N(c.notReopened + c.interrupted), N(c.total()), Percent(c.yield()),
          Percent(c.firstPassYield())};
}

// What the report says of the runs on a simulated bench.
QString SimulatedText(const ReportData& d) {
  // No default case, so a compiler that warns of unhandled enumerators can point here when one is
  // added. A value outside the enumeration falls through to an empty text, for which Wrap prints
  // nothing.
  switch (d.query.simulated) {
    case SimulatedRuns::Exclude:
      return QStringLiteral("Runs on a simulated bench left out: %1 (--simulated include takes them in).").arg(d.simulatedRunsLeftOut);
    case SimulatedRuns::Include: return QStringLiteral("Runs on a simulated bench are included.");
    case SimulatedRuns::Only: return QStringLiteral("Runs on a simulated bench only: this is no production.");
  }
  return {};
}

// Names the time filter only; ReportText adds the image and station filters itself. Either end may
// be open: with only untilMs set it reads "runs started until ...", and with neither set "all
// runs".
QString Range(const ReportData& d) {
  QString range;
  if (d.query.sinceMs) range += QStringLiteral("from ") + LocalTime(*d.query.sinceMs);
  // The blank is added only after a "from" part, so an "until" on its own does not begin with two
  // blanks.
  if (d.query.untilMs) range += (range.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("until ") + LocalTime(*d.query.untilMs);
  return range.isEmpty() ? QStringLiteral("all runs") : QStringLiteral("runs started ") + range;
}

QJsonValue Optional(std::optional<double> x) { return x ? QJsonValue(*x) : QJsonValue(QJsonValue::Null); }
// The shortest digits that read back as the same double, so no precision is lost. QString::number
// ignores the user's locale: the decimal point is always ".", and a number cannot bring a comma
// into the row.
QString CsvNumber(double x) { return QString::number(x, 'g', QLocale::FloatingPointShortest); }
QString CsvOptional(std::optional<double> x) { return x ? CsvNumber(*x) : QString(); }

// A text cell that a spreadsheet would take for a formula (it begins with "=", "+", "-", "@",
// a tab or a carriage return) is written with a "'" before it, which a spreadsheet shows as
// text. Numbers the report writes itself are not text cells and stay as they are.
QString CsvText(const QString& text) {
  // Only the first character decides: "=1+1" becomes "'=1+1", while "a=1" stays as it is. The
  // empty check must come first, since front() needs a character.
  static const QString kFormulaStarts = QStringLiteral("=+-@\t\r");
  if (!text.isEmpty() && kFormulaStarts.contains(text.front())) return QLatin1Char('\'') + text;
  return text;
}

// Quotes a field only when it holds a separator, a quote or a line break. It has to run after
// CsvText, so that the added apostrophe ends up inside the quotes: "-5,3" is first given its
// apostrophe and then quoted as a whole.
QString CsvField(const QString& text) {
  if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
      !text.contains(QLatin1Char('\r')))
    return text;
  QString quoted = text;
  // Inner quotes are doubled before the outer pair is added; the other way round the outer pair
  // would be doubled too. The field a"b is written as "a""b".
  quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A default QJsonValue is null, so a reader of the JSON can tell a missing text from a real one
// without testing for an empty string.
QJsonValue TextOrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }
QJsonArray SlotArray(const std::vector<int>& slotNumbers) {
  QJsonArray a;
  for (int s : slotNumbers) a.append(s);
  return a;
}

// The common base of the summary, box, group and time-of-day objects: callers insert their own
// fields into the returned object, so a key added here appears in all of them, and a caller's
// insert of the same key would replace it.
QJsonObject CountsJson(const VerdictCounts& c) {
  return {{QStringLiteral("pass"), c.pass},
          {QStringLiteral("fail"), c.fail},
          {QStringLiteral("not_reopened"), c.notReopened},
          {QStringLiteral("interrupted"), c.interrupted},
          {QStringLiteral("total"), c.total()},
          {QStringLiteral("yield"), Optional(c.yield())},
          {QStringLiteral("first_pass_yield"), Optional(c.firstPassYield())}};
}

// "by_hour", or "by_shift" for a report with --shift: the JSON array and the CSV section of
// the figures over the time of day.
QString TimeOfDayName(const ReportData& d) {
  return d.query.shiftStartMinutes.empty() ? QStringLiteral("by_hour") : QStringLiteral("by_shift");
}

// Minutes after midnight as two-digit hours and minutes: 390 gives "06:30". The hours are not
// wrapped, so the day's end, 1440, gives "24:00" and stays distinct from "00:00".
QString Clock(int minutes) {
  return QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

// The match is exact and case-sensitive: "json" is accepted, "JSON" gives nullopt, and the caller
// has to deal with it.
std::optional<ReportFormat> ParseReportFormat(const QString& text) {
  if (text == QLatin1String("text")) return ReportFormat::Text;
  if (text == QLatin1String("csv")) return ReportFormat::Csv;
  if (text == QLatin1String("json")) return ReportFormat::Json;
  if (text == QLatin1String("html")) return ReportFormat::Html;
  return std::nullopt;
}

QString ReportText(const ReportData& d, const ReportHeading& heading, int width) {
  // A narrower width is raised rather than refused, so the lines may be longer than the caller
  // asked for; everything below lays out to the raised width.
  width = std::max(width, kReportMinWidth);
  QStringList out;
  // Appends every line that Wrap returns, so one paragraph may add several entries to `out`, or
  // none.
  const auto paragraph = [&](const QString& text) { out << Wrap(text, width); };
  const auto section = [&](const QString& title) {
    // An empty line, the title and a rule of the title's length. The empty line goes before the
    // title, so a section needs nothing after its last line.
    out << QString() << Cut(title, width) << Cut(QString(title.size(), QLatin1Char('-')), width);
  };

  paragraph((d.query.simulated == SimulatedRuns::Only ? QStringLiteral("Simulated runs: station report of ")
                                                      : QStringLiteral("Station report of ")) +
            Shown(heading.database));
  paragraph(QStringLiteral("Made ") + heading.generatedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm")) +
            QStringLiteral("; ") + Range(d) + QStringLiteral("; image: ") +
            (d.query.image.isEmpty() ? QStringLiteral("all") : Shown(d.query.image)) +
            (d.query.station.isEmpty() ? QString() : QStringLiteral("; station: ") + Shown(d.query.station)) +
            QStringLiteral("."));
  if (d.firstStartMs && d.lastEndMs)
    paragraph(QStringLiteral("%1 runs, the first started %2, the last ended %3.")
                  .arg(d.runs)
                  .arg(LocalTime(*d.firstStartMs), LocalTime(*d.lastEndMs)));
  else
    paragraph(QStringLiteral("No runs."));
  paragraph(SimulatedText(d));

  section(QStringLiteral("Box results"));
  // The 0 after the rows names the first column as the one to cut, and leftColumns keeps its
  // default of 1. The two yields stand in the count column as ready strings, since a cell has no
  // type.
  out << Render({{QStringLiteral("result"), QStringLiteral("count")},
                 {{QStringLiteral("pass"), N(d.totals.pass)},
                  {QStringLiteral("fail"), N(d.totals.fail)},
                  {QStringLiteral("not_reopened"), N(d.totals.notReopened)},
                  {QStringLiteral("interrupted"), N(d.totals.interrupted)},
                  {QStringLiteral("total"), N(d.totals.total())},
                  {QStringLiteral("yield"), Percent(d.totals.yield())},
                  {QStringLiteral("first-pass yield"), Percent(d.totals.firstPassYield())}},
                 0},
                width);
  paragraph(YieldRuleText() + QStringLiteral("; ") + FirstPassYieldRuleText() + QLatin1Char('.'));

  section(QStringLiteral("Failures by error code"));
  if (d.pareto.empty()) {
    paragraph(QStringLiteral("No failures."));
  } else {
    // The 4 makes the last column, the operator's text, the one that is cut, and the 1 keeps the
    // code aligned left. On a narrow screen the text is shortened while the code stays whole.
    Table t{{QStringLiteral("error"), QStringLiteral("count"), QStringLiteral("share"), QStringLiteral("cumulative"),
             QStringLiteral("on the screen")},
            {},
            4,
            1};
    for (const ParetoRow& p : d.pareto)
      t.rows.push_back({Shown(p.code), N(p.count), Percent(p.share), Percent(p.cumulative), Shown(p.text)});
    out << Render(t, width);
  }

  section(QStringLiteral("Yield per box"));
  if (d.boxes.empty()) {
    paragraph(QStringLiteral("No boxes."));
  } else {
    // Column 0, the box name, is the one that gives way; the 2 aligns the screen numbers left as
    // well, because they are text such as "KESTO: 2, KESTO: 5".
    Table t{{QStringLiteral("box"), QStringLiteral("screen"), QStringLiteral("pass"), QStringLiteral("fail"),
             QStringLiteral("other"), QStringLiteral("yield"), QStringLiteral("p"), QStringLiteral("flag")},
            {},
            0,
            2};
    // BoxName gets the whole list because it puts the station before the location id only when the
    // boxes come from more than one station.
    for (const BoxYield& b : d.boxes)
      t.rows.push_back({Shown(BoxName(d.boxes, b)), ScreenNumbers(b.slotNumbers), N(b.counts.pass), N(b.counts.fail), N(b.counts.notReopened + b.counts.interrupted),
                        Percent(b.counts.yield()), PValue(b.pValue), b.flagged ? QStringLiteral("*") : QString()});
    out << Render(t, width);
    paragraph(QStringLiteral("Flag (*): ") + FlagRuleText() + QLatin1Char('.'));
  }

  section(QStringLiteral("Throughput"));
  out << Render({{QStringLiteral("measure"), QStringLiteral("value")},
                 {{QStringLiteral("interrupted runs (left out)"), N(d.throughput.interruptedRuns)},
                  {QStringLiteral("chips (runs with an end)"), N(d.throughput.chips)},
                  {QStringLiteral("run time, hours"), Number(d.throughput.runHours, 2)},
                  {QStringLiteral("span, hours"), Number(d.throughput.spanHours, 2)},
                  {QStringLiteral("chips per hour of run time"), Number(d.throughput.chipsPerRunHour, 1)},
                  {QStringLiteral("chips per hour of the span"), Number(d.throughput.chipsPerSpanHour, 1)}},
                 0},
                width);

  section(QStringLiteral("Median run time per image and box count"));
  if (d.runTimes.empty()) {
    paragraph(QStringLiteral("No runs with an end."));
  } else {
    Table t{{QStringLiteral("image"), QStringLiteral("boxes"), QStringLiteral("runs"), QStringLiteral("median s")}, {}, 0};
    for (const RunTimeRow& r : d.runTimes)
      t.rows.push_back({r.image ? Shown(*r.image) : kNone, N(r.boxes), N(r.runs), QString::number(r.medianSeconds, 'f', 1)});
    out << Render(t, width);
  }

  if (d.query.by != ReportBy::None) {
    section(QStringLiteral("By ") + ReportByName(d.query.by));
    if (d.groups.empty()) {
      paragraph(QStringLiteral("No runs."));
    } else {
      // A second text column where the rows have one: the image's hash, the job's revision,
      // the box's numbers on the screen, the error's text.
      QString second;
      if (d.query.by == ReportBy::Image) second = QStringLiteral("sha256");
      if (d.query.by == ReportBy::Job) second = QStringLiteral("revision");
      if (d.query.by == ReportBy::Box) second = QStringLiteral("screen");
      if (d.query.by == ReportBy::Error) second = QStringLiteral("on the screen");
      const QStringList counts{QStringLiteral("pass"), QStringLiteral("fail"),  QStringLiteral("other"),
                               QStringLiteral("total"), QStringLiteral("yield"), QStringLiteral("first-pass")};
      Table t{QStringList{ReportByName(d.query.by)} + (second.isEmpty() ? QStringList() : QStringList{second}) + counts, {}, 0,
              second.isEmpty() ? 1 : 2};
      // For errors the description in column 1 gives way instead of the code in column 0. The code
      // stays left-aligned, since leftColumns is 2 here.
      if (d.query.by == ReportBy::Error) t.textColumn = 1;
      for (const GroupRow& g : d.groups) {
        // Two different absences: `missing` says that the runs had no key at all, while an empty
        // sha256 or revision below can also occur beside a key that is there.
        QStringList row{g.missing ? kNone : Shown(g.key)};
        if (d.query.by == ReportBy::Image) row << (g.sha256.isEmpty() ? kNone : Shown(g.sha256.left(kShortSha)));
        if (d.query.by == ReportBy::Job) row << (g.revision.isEmpty() ? kNone : Shown(g.revision));
        if (d.query.by == ReportBy::Box) row << ScreenNumbers(g.slotNumbers);
        if (d.query.by == ReportBy::Error) row << Shown(g.text);
        // The key cells and the six count cells make 7 or 8 cells, the same as the header built
        // above.
        t.rows.push_back(row + CountsCells(g.counts));
      }
      out << Render(t, width);
    }
  }

  // Without sockets the whole section is left out, heading included.
  if (!d.sockets.empty()) {
    section(QStringLiteral("Sockets"));
    Table t{{QStringLiteral("box"), QStringLiteral("insertions"), QStringLiteral("life"), QStringLiteral("used"),
             QStringLiteral("state")},
            {},
            0,
            1};
    for (const SocketRow& s : d.sockets) {
      // A life of 0 means that none is set. The flag also guards the division below, which would
      // otherwise divide by zero.
      const bool life = d.socketLife > 0;
      // "life reached" is tested first because socketNearLife is true from there on as well. With
      // a life of 10000, 8999 insertions leave the state empty, 9000 give "near its life" and
      // 10000 "life reached". The used share is not capped: 12000 insertions show as 120.00 %.
      t.rows.push_back({Shown(s.serialNumber), N(s.insertions), life ? N(d.socketLife) : kNone,
                        life ? Percent(static_cast<double>(s.insertions) / d.socketLife) : kNone,
                        !life                            ? QString()
                        : s.insertions >= d.socketLife   ? QStringLiteral("life reached")
                        : d.socketNearLife(s)            ? QStringLiteral("near its life")
                                                         : QString()});
    }
    out << Render(t, width);
    paragraph(d.socketLife > 0 ? QStringLiteral("Insertions since each socket's last replacement, of a life of %1 "
                                                "([Sockets] LifeInsertions).")
                                     .arg(d.socketLife)
                               : QStringLiteral("Insertions since each socket's last replacement; no socket life is set "
                                                "([Sockets] LifeInsertions)."));
  }
  return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// One figure per line with the same five columns throughout, so new measures can be added without
// changing the header. Fields that do not apply are left empty, as in "summary,,,runs,12".
QString ReportCsv(const ReportData& d) {
  QStringList lines{QStringLiteral("section,key,key2,measure,value")};
  // key and key2 are texts (a name, a code, a day; key2 of run_time the box count, a number
  // the report writes); value is a number, or a text where the measure says so.
  const auto row = [&lines](const QString& section, const QString& key, const QString& key2, const QString& measure,
                            const QString& value) {
    // The value skips CsvText because it is a number: a guard would turn a negative one into text.
    // A value that comes from a name or a description has to go through textRow instead.
    lines << QStringList{CsvField(section), CsvField(CsvText(key)), CsvField(CsvText(key2)), CsvField(measure),
                         CsvField(value)}
                 .join(QLatin1Char(','));
  };
  const auto textRow = [&lines](const QString& section, const QString& key, const QString& key2, const QString& measure,
                                const QString& text) {
    // Differs from `row` only in the value, which is guarded like the keys before it is quoted.
    lines << QStringList{CsvField(section), CsvField(CsvText(key)), CsvField(CsvText(key2)), CsvField(measure),
                         CsvField(CsvText(text))}
                 .join(QLatin1Char(','));
  };
  // key2 comes last here, after the counts, unlike in `row`; it is optional because most callers
  // have none.
  const auto counts = [&row](const QString& section, const QString& key, const VerdictCounts& c,
                             const QString& key2 = {}) {
    row(section, key, key2, QStringLiteral("pass"), N(c.pass));
    row(section, key, key2, QStringLiteral("fail"), N(c.fail));
    row(section, key, key2, QStringLiteral("not_reopened"), N(c.notReopened));
    row(section, key, key2, QStringLiteral("interrupted"), N(c.interrupted));
    row(section, key, key2, QStringLiteral("total"), N(c.total()));
    row(section, key, key2, QStringLiteral("yield"), CsvOptional(c.yield()));
    row(section, key, key2, QStringLiteral("first_pass_yield"), CsvOptional(c.firstPassYield()));
  };
  row(QStringLiteral("summary"), {}, {}, QStringLiteral("runs"), N(d.runs));
  textRow(QStringLiteral("summary"), {}, {}, QStringLiteral("simulated"), SimulatedRunsName(d.query.simulated));
  row(QStringLiteral("summary"), {}, {}, QStringLiteral("simulated_runs_left_out"), N(d.simulatedRunsLeftOut));
  counts(QStringLiteral("summary"), {}, d.totals);
  for (const ParetoRow& p : d.pareto) {
    row(QStringLiteral("pareto"), p.code, {}, QStringLiteral("count"), N(p.count));
    row(QStringLiteral("pareto"), p.code, {}, QStringLiteral("share"), CsvNumber(p.share));
    row(QStringLiteral("pareto"), p.code, {}, QStringLiteral("cumulative"), CsvNumber(p.cumulative));
    if (!p.text.isEmpty()) textRow(QStringLiteral("pareto"), p.code, {}, QStringLiteral("text"), p.text);
  }
  // A box's rows: its location id, its station.
  for (const BoxYield& b : d.boxes) {
    // The station goes into key2 on every row of the box: location ids repeat between stations, so
    // the location id alone would mix two boxes.
    counts(QStringLiteral("box"), b.locationId, b.counts, b.station);
    textRow(QStringLiteral("box"), b.locationId, b.station, QStringLiteral("screen"), ScreenNumbers(b.slotNumbers));
    row(QStringLiteral("box"), b.locationId, b.station, QStringLiteral("others_failure_rate"), CsvNumber(b.othersFailureRate));
    row(QStringLiteral("box"), b.locationId, b.station, QStringLiteral("p_value"), CsvNumber(b.pValue));
    row(QStringLiteral("box"), b.locationId, b.station, QStringLiteral("flagged"), b.flagged ? QStringLiteral("1") : QStringLiteral("0"));
  }
  const Throughput& t = d.throughput;
  row(QStringLiteral("throughput"), {}, {}, QStringLiteral("interrupted_runs"), N(t.interruptedRuns));
  row(QStringLiteral("throughput"), {}, {}, QStringLiteral("chips"), N(t.chips));
  row(QStringLiteral("throughput"), {}, {}, QStringLiteral("run_hours"), CsvNumber(t.runHours));
  row(QStringLiteral("throughput"), {}, {}, QStringLiteral("span_hours"), CsvNumber(t.spanHours));
  row(QStringLiteral("throughput"), {}, {}, QStringLiteral("chips_per_run_hour"), CsvOptional(t.chipsPerRunHour));
  row(QStringLiteral("throughput"), {}, {}, QStringLiteral("chips_per_span_hour"), CsvOptional(t.chipsPerSpanHour));
  for (const RunTimeRow& r : d.runTimes) {
    // Runs without an image get an empty key. The box count belongs to the key, so an image that
    // was run with 4 and with 8 boxes has two separate pairs of rows.
    row(QStringLiteral("run_time"), r.image.value_or(QString()), N(r.boxes), QStringLiteral("runs"), N(r.runs));
    row(QStringLiteral("run_time"), r.image.value_or(QString()), N(r.boxes), QStringLiteral("median_s"), CsvNumber(r.medianSeconds));
  }
  // A group the runs had no name for has an empty key; by image, key2 is the image's SHA-256,
  // by job the job's revision.
  const QString by = QStringLiteral("by_") + ReportByName(d.query.by);
  for (const GroupRow& g : d.groups) {
    // Images and jobs need the second key, because two images may share a file name and differ in
    // their hash, and a job name may occur with several revisions. The hash is written in full
    // here, not shortened as in the text form.
    const QString key2 = d.query.by == ReportBy::Image ? g.sha256 : d.query.by == ReportBy::Job ? g.revision : QString();
    // The same seven measures, in the same order, as the `counts` lambda writes for the other
    // sections; keep the two in step so that all count rows read alike.
    for (const auto& [measure, value] : std::initializer_list<std::pair<const char*, QString>>{
             {"pass", N(g.counts.pass)},
             {"fail", N(g.counts.fail)},
             {"not_reopened", N(g.counts.notReopened)},
             {"interrupted", N(g.counts.interrupted)},
             {"total", N(g.counts.total())},
             {"yield", CsvOptional(g.counts.yield())},
             {"first_pass_yield", CsvOptional(g.counts.firstPassYield())}})
      row(by, g.key, key2, QString::fromLatin1(measure), value);
    if (d.query.by == ReportBy::Box) textRow(by, g.key, key2, QStringLiteral("screen"), ScreenNumbers(g.slotNumbers));
    if (d.query.by == ReportBy::Error && !g.text.isEmpty()) textRow(by, g.key, key2, QStringLiteral("text"), g.text);
  }
  // The hours of the day (or the shifts): key "06:00-14:00".
  for (const TimeOfDayRow& r : d.timeOfDay) {
    const QString section = TimeOfDayName(d);
    row(section, r.key(), {}, QStringLiteral("runs"), N(r.runs));
    counts(section, r.key(), r.counts);
    // Two chip counts that need not agree: "chips" is every pass and fail of the row's runs, while
    // "run_chips" takes the box results of runs with an end that were not interrupted, the same
    // runs that "run_hours" sums up.
    row(section, r.key(), {}, QStringLiteral("chips"), N(r.counts.chipsWithVerdict()));
    row(section, r.key(), {}, QStringLiteral("run_chips"), N(r.runChips));
    row(section, r.key(), {}, QStringLiteral("run_hours"), CsvNumber(r.runHours));
    row(section, r.key(), {}, QStringLiteral("chips_per_run_hour"), CsvOptional(r.chipsPerRunHour));
  }
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QJsonObject ReportJson(const ReportData& d, const ReportHeading& heading) {
  // A filter that was not given is written as null rather than left out, so the object has these
  // six keys in every report.
  QJsonObject filters{{QStringLiteral("since_ms"), d.query.sinceMs ? QJsonValue(*d.query.sinceMs) : QJsonValue()},
                      {QStringLiteral("until_ms"), d.query.untilMs ? QJsonValue(*d.query.untilMs) : QJsonValue()},
                      {QStringLiteral("image"), d.query.image.isEmpty() ? QJsonValue() : QJsonValue(d.query.image)},
                      {QStringLiteral("station"), d.query.station.isEmpty() ? QJsonValue() : QJsonValue(d.query.station)},
                      {QStringLiteral("simulated"), SimulatedRunsName(d.query.simulated)},
                      {QStringLiteral("by"), d.query.by == ReportBy::None ? QJsonValue() : QJsonValue(ReportByName(d.query.by))}};
  // The verdict counts lie directly in the summary beside the run figures, not in an object of
  // their own; the boxes below are built in the same way.
  QJsonObject summary = CountsJson(d.totals);
  summary.insert(QStringLiteral("runs"), d.runs);
  summary.insert(QStringLiteral("simulated_runs_left_out"), d.simulatedRunsLeftOut);
  summary.insert(QStringLiteral("first_start_ms"), d.firstStartMs ? QJsonValue(*d.firstStartMs) : QJsonValue());
  summary.insert(QStringLiteral("last_end_ms"), d.lastEndMs ? QJsonValue(*d.lastEndMs) : QJsonValue());
  QJsonArray pareto;
  for (const ParetoRow& p : d.pareto)
    pareto.append(QJsonObject{{QStringLiteral("code"), p.code},
                              {QStringLiteral("text"), TextOrNull(p.text)},
                              {QStringLiteral("count"), p.count},
                              {QStringLiteral("share"), p.share},
                              {QStringLiteral("cumulative"), p.cumulative}});
  QJsonArray boxes;
  for (const BoxYield& b : d.boxes) {
    QJsonObject o = CountsJson(b.counts);
    o.insert(QStringLiteral("location_id"), b.locationId);
    o.insert(QStringLiteral("station"), b.station);
    o.insert(QStringLiteral("slots"), SlotArray(b.slotNumbers));
    o.insert(QStringLiteral("screen"), ScreenNumbers(b.slotNumbers));
    o.insert(QStringLiteral("others_failure_rate"), b.othersFailureRate);
    o.insert(QStringLiteral("p_value"), b.pValue);
    o.insert(QStringLiteral("flagged"), b.flagged);
    boxes.append(o);
  }
  const Throughput& t = d.throughput;
  QJsonArray runTimes;
  for (const RunTimeRow& r : d.runTimes)
    runTimes.append(QJsonObject{{QStringLiteral("image"), r.image ? QJsonValue(*r.image) : QJsonValue()},
                                {QStringLiteral("boxes"), r.boxes},
                                {QStringLiteral("runs"), r.runs},
                                {QStringLiteral("median_s"), r.medianSeconds}});
  // Serves both the daily rows and the chosen grouping. `by` only selects the extra fields, so the
  // daily rows, called with ReportBy::Day, get the counts and a key and nothing more.
  const auto groupArray = [](const std::vector<GroupRow>& rows, ReportBy by) {
    QJsonArray a;
    for (const GroupRow& g : rows) {
      QJsonObject o = CountsJson(g.counts);
      // Null stands for runs that had no such value. By image and by job the same key is repeated
      // under its own name, so a reader can use either.
      o.insert(QStringLiteral("key"), g.missing ? QJsonValue() : QJsonValue(g.key));
      if (by == ReportBy::Image) {
        o.insert(QStringLiteral("image"), g.missing ? QJsonValue() : QJsonValue(g.key));
        o.insert(QStringLiteral("sha256"), TextOrNull(g.sha256));
      }
      if (by == ReportBy::Job) {
        o.insert(QStringLiteral("job"), g.missing ? QJsonValue() : QJsonValue(g.key));
        o.insert(QStringLiteral("revision"), TextOrNull(g.revision));
      }
      if (by == ReportBy::Box) {
        o.insert(QStringLiteral("slots"), SlotArray(g.slotNumbers));
        o.insert(QStringLiteral("screen"), ScreenNumbers(g.slotNumbers));
      }
      if (by == ReportBy::Error) o.insert(QStringLiteral("text"), TextOrNull(g.text));
      a.append(o);
    }
    return a;
  };
  // The rule texts come from the same functions as in the text report, so the definitions travel
  // with the figures and cannot differ between the two.
  QJsonObject out{{QStringLiteral("database"), heading.database},
                  {QStringLiteral("generated"), heading.generatedAt.toString(Qt::ISODate)},
                  {QStringLiteral("filters"), filters},
                  {QStringLiteral("rules"), QJsonObject{{QStringLiteral("yield"), YieldRuleText()},
                                                        {QStringLiteral("first_pass_yield"), FirstPassYieldRuleText()},
                                                        {QStringLiteral("flag"), FlagRuleText()}}},
                  {QStringLiteral("summary"), summary},
                  {QStringLiteral("pareto"), pareto},
                  {QStringLiteral("boxes"), boxes},
                  {QStringLiteral("throughput"),
                   QJsonObject{{QStringLiteral("chips"), t.chips},
                               {QStringLiteral("run_hours"), t.runHours},
                               {QStringLiteral("span_hours"), t.spanHours},
                               {QStringLiteral("chips_per_run_hour"), Optional(t.chipsPerRunHour)},
                               {QStringLiteral("chips_per_span_hour"), Optional(t.chipsPerSpanHour)}}},
                  {QStringLiteral("run_times"), runTimes},
                  {QStringLiteral("days"), groupArray(d.days, ReportBy::Day)}};
  // Without a grouping the key is absent; with a grouping that found nothing it is there as an
  // empty array.
  if (d.query.by != ReportBy::None) out.insert(QStringLiteral("groups"), groupArray(d.groups, d.query.by));
  QJsonArray timeOfDay;
  for (const TimeOfDayRow& r : d.timeOfDay) {
    QJsonObject o = CountsJson(r.counts);
    o.insert(QStringLiteral("key"), r.key());
    o.insert(QStringLiteral("from"), Clock(r.fromMinute));
    o.insert(QStringLiteral("to"), Clock(r.toMinute));
    o.insert(QStringLiteral("runs"), r.runs);
    o.insert(QStringLiteral("chips"), r.counts.chipsWithVerdict());
    o.insert(QStringLiteral("run_chips"), r.runChips);
    o.insert(QStringLiteral("run_hours"), r.runHours);
    o.insert(QStringLiteral("chips_per_run_hour"), Optional(r.chipsPerRunHour));
    timeOfDay.append(o);
  }
  // The key itself changes with the query, so an object has either "by_hour" or "by_shift", and a
  // reader has to look for both.
  out.insert(TimeOfDayName(d), timeOfDay);
  if (!d.query.shiftStartMinutes.empty()) {
    QJsonArray starts;
    for (int m : d.query.shiftStartMinutes) starts.append(Clock(m));
    // `out` holds its own copy of the filters from when it was built, so changing `filters` alone
    // would not reach the result. Inserting it again under the same key replaces that copy.
    filters.insert(QStringLiteral("shifts"), starts);
    out.insert(QStringLiteral("filters"), filters);
  }
  return out;
}

// Only the text form uses `width`, and the CSV takes no heading, so the database name and the time
// of making are not in it. All forms leave here as UTF-8, the JSON one through toJson.
QByteArray RenderReport(ReportFormat format, const ReportData& data, const ReportHeading& heading, int width) {
  switch (format) {
    case ReportFormat::Text: return ReportText(data, heading, width).toUtf8();
    case ReportFormat::Csv: return ReportCsv(data).toUtf8();
    case ReportFormat::Json: return QJsonDocument(ReportJson(data, heading)).toJson(QJsonDocument::Indented);
    case ReportFormat::Html: return ReportHtml(data, heading).toUtf8();
  }
  // Reached only with a value outside the enumeration, and gives an empty byte array; the formats
  // handled above return from the switch.
  return {};
}

}  // namespace kesto
