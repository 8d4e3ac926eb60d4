// The HTML form of a report: one file that needs nothing else (its style and its charts,
// inline SVG, are in it), so that it opens anywhere, offline, and prints readably.

#include "records/report_format.h"

#include "base/text.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace kesto {
namespace {

// Chart geometry, in SVG user units.
constexpr double kChartWidth = 760;
// Height of the day and time-of-day charts. With kTop and kBottom taken off, 260 - 30 - 40 leaves
// 190 units for the plot.
constexpr double kChartHeight = 260;
// Room to the left of the plot for axis labels, which end 6 units before it. BoxChart has its own
// wider margins, since it puts box names there.
constexpr double kLeft = 56;
// Room for a second axis at the right. DayChart has no such axis and leaves just 16 units instead.
constexpr double kRight = 56;
constexpr double kTop = 30;
constexpr double kBottom = 40;
// Deeper than kBottom because the error codes hang slanted below the bars. ParetoChart adds the
// difference to its height, 260 + 96 - 40 = 316, so its plot keeps the same 190 units.
constexpr double kParetoBottom = 96;
constexpr double kBoxRowHeight = 24;
// Limits the chart alone; the table below it lists all of d.pareto.
constexpr int kMaxParetoBars = 12;
constexpr int kMaxDayLabels = 8;

// The orange and red are repeated as literals in kStyle (.fpy, .flag and the flagged table rows).
// Change both places together, or the legend lines and flagged texts will no longer match the
// shapes.
const char* const kBlue = "#2f6fad";
const char* const kOrange = "#d9822b";
const char* const kRed = "#c0392b";
const char* const kGrey = "#888888";

// A text in the page: markup escaped, and control characters (which HTML does not allow in
// a document: they would be dropped or shown as boxes) written as the text report shows them.
QString Esc(const QString& text) { return PrintableText(text).toHtmlEscaped(); }
// One decimal is enough for coordinates. QString::number ignores the user's locale, so the
// separator is the point that SVG requires, even where the system writes a comma.
QString F(double x) { return QString::number(x, 'f', 1); }
// Takes a fraction, not a percentage: 0.9731 gives 97.31, a thin space and the percent sign. A
// missing value gives a dash, which keeps it apart from a real 0. The result holds HTML entities,
// so it must go into the page as it is; passing it through Esc or Text would show the entity's
// code.
QString Pct(std::optional<double> x, int decimals = 2) {
  return x ? QString::number(*x * 100.0, 'f', decimals) + QStringLiteral("&#8201;%") : QStringLiteral("&#8211;");
}
QString N(qint64 n) { return QString::number(n); }

// The lowest yield of `values` rounded down to a multiple of 5 %, so that a chart of yields
// near 100 % shows their differences.
double AxisFloor(const std::vector<double>& values) {
  if (values.empty()) return 0;
  const double low = *std::min_element(values.begin(), values.end()) * 100.0;
  // Taking off one point first leaves the lowest value some height above the floor. A low of 97.3
  // gives 96.3 / 5 = 19.26, so 95; a low of 95.5 gives 94.5 / 5 = 18.9, so 90. The upper limit of
  // 95 keeps 100 - low at 5 or more, and the charts divide by that difference.
  return std::clamp(std::floor((low - 1.0) / 5.0) * 5.0, 0.0, 95.0);
}

// Opens the element; the caller must append the closing tag itself. The viewBox fixes the
// coordinate system while the style sheet stretches the chart to the page's width, so the geometry
// here is independent of the size on screen. The label is filled in last, so a percent sign in it
// can't be taken for a placeholder.
QString SvgOpen(double height, const QString& label) {
  return QStringLiteral("<svg class=\"chart\" viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"%3\">\n")
      .arg(kChartWidth)
      .arg(height)
      .arg(Esc(label));
}

// Escapes the text itself, so callers pass it raw. `extra` is inserted unescaped as further
// attributes and must be well-formed markup. The y is the text's baseline, which is why callers
// add about 4 units to centre a label on a line.
QString Text(double x, double y, const QString& text, const QString& anchor = QStringLiteral("middle"),
             const QString& extra = {}) {
  return QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"%3\"%4>%5</text>\n")
      .arg(F(x), F(y), anchor, extra.isEmpty() ? QString() : QLatin1Char(' ') + extra, Esc(text));
}

// Sets no stroke of its own: the class has to have a rule in kStyle that gives one, otherwise the
// line is invisible.
QString Line(double x1, double y1, double x2, double y2, const QString& cls) {
  return QStringLiteral("<line class=\"%5\" x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\"/>\n").arg(F(x1), F(y1), F(x2), F(y2), cls);
}

// A round step for about `parts` grid lines over `span`: 1, 2, 2.5 or 5 times a power of ten.
double NiceStep(double span, int parts) {
  // The span must be above zero for the logarithm. The raw step is rounded up, so no more than
  // about `parts` steps fit: a span of 40 in 5 parts gives 8, which is above 5 and becomes 10; a
  // span of 10 gives exactly 2.
  const double raw = span / parts;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 2.5, 5.0})
    if (raw <= m * magnitude) return m * magnitude;
  return 10 * magnitude;
}

// Whole numbers are written without decimals, others with one, so that a step of 2.5 is labelled
// 2.5 and not rounded to a wrong grid value.
QString Round(double value) { return QString::number(value, 'f', value == std::floor(value) ? 0 : 1); }

// Horizontal grid lines with round percentages from `low` to 100.
QString PercentGrid(double low, double plotTop, double plotBottom, double left, double right) {
  QString svg;
  const double step = NiceStep(100.0 - low, 5);
  // The small tolerance keeps a line at 100 from being lost to rounding in the repeated addition.
  for (double value = low; value <= 100.0 + 1e-9; value += step) {
    // SVG's y grows downwards, so the value is subtracted from the bottom edge. With low = 90 and
    // a plot from 30 to 220, 95 % lies at 220 - 190 * 5 / 10 = 125.
    const double y = plotBottom - (plotBottom - plotTop) * (value - low) / (100.0 - low);
    svg += Line(left, y, right, y, QStringLiteral("grid"));
    svg += Text(left - 6, y + 4, Round(value) + QStringLiteral(" %"), QStringLiteral("end"));
  }
  return svg;
}

// Yield as one bar per day, with first-pass yield as a line over the bars and the whole report's
// yield as a dashed line. Both daily series go into the axis floor, so that the lower one still
// fits on the scale.
QString DayChart(const ReportData& d) {
  std::vector<double> yields;
  for (const GroupRow& g : d.days)
    for (const auto& y : {g.counts.yield(), g.counts.firstPassYield()})
      if (y) yields.push_back(*y);
  // A day can have no yield at all, so days without values end here too, not just an empty list.
  // Past this point d.days has at least one row, which the division for `step` needs.
  if (yields.empty()) return QStringLiteral("<p>No box results.</p>\n");
  const double low = AxisFloor(yields);
  const double left = kLeft, right = kChartWidth - 16, top = kTop, bottom = kChartHeight - kBottom;
  const double step = (right - left) / static_cast<double>(d.days.size());
  // Must use the same scale as PercentGrid, or bars and grid lines would disagree. It takes a
  // fraction, while `low` is a percentage.
  const auto yOf = [&](double fraction) { return bottom - (fraction * 100.0 - low) / (100.0 - low) * (bottom - top); };

  QString svg = SvgOpen(kChartHeight, QStringLiteral("Yield per day"));
  svg += PercentGrid(low, top, bottom, left, right);
  QStringList fpy;
  for (size_t i = 0; i < d.days.size(); ++i) {
    const GroupRow& g = d.days[i];
    // The position comes from the row's index, not its date: a date without a row in d.days leaves
    // no gap.
    const double x = left + step * static_cast<double>(i);
    if (const auto y = g.counts.yield()) {
      // The smaller y is the higher one; the limit keeps the bar's height from going negative for
      // a value under the axis floor.
      const double yTop = std::min(yOf(*y), bottom);
      // Bars take 80 % of their slot but at least 0.6 units, so that a very long report still
      // shows them. The plot is 688 units wide, so this minimum applies from 918 days on. All
      // values are filled in by one arg() call, so a percent sign in the key or in Pct's result
      // isn't read as a placeholder.
      svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"><title>%6: yield %7, %8 results</title></rect>\n")
                 .arg(F(x + step * 0.1), F(yTop), F(std::max(step * 0.8, 0.6)), F(bottom - yTop), QLatin1String(kBlue),
                      Esc(g.key), Pct(y), N(g.counts.total()));
    }
    // A day without a first-pass yield adds no point, and the line then runs straight between its
    // neighbours.
    if (const auto f = g.counts.firstPassYield())
      fpy << QStringLiteral("%1,%2").arg(F(x + step / 2), F(std::min(yOf(*f), bottom)));
  }
  // A polyline of one point draws nothing, so a lone day gets a circle instead, its coordinates
  // taken back out of the "x,y" text.
  if (fpy.size() > 1)
    svg += QStringLiteral("<polyline fill=\"none\" stroke=\"%1\" stroke-width=\"1.5\" points=\"%2\"/>\n")
               .arg(QLatin1String(kOrange), fpy.join(QLatin1Char(' ')));
  else if (fpy.size() == 1)
    svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"%3\"/>\n")
               .arg(fpy.first().section(QLatin1Char(','), 0, 0), fpy.first().section(QLatin1Char(','), 1, 1), QLatin1String(kOrange));
  if (const auto y = d.totals.yield()) {
    const double yy = yOf(*y);
    svg += Line(left, yy, right, yy, QStringLiteral("mean"));
  }
  // Division rounded up, so at most kMaxDayLabels labels are drawn: 30 days give 37 / 8 = 4, with
  // labels at rows 0, 4 and so on to 28, eight in all. Up to 8 days are each labelled.
  const size_t labelEvery = std::max<size_t>(1, (d.days.size() + kMaxDayLabels - 1) / kMaxDayLabels);
  // Drops the first five characters of the key to save width; for a key written yyyy-MM-dd that is
  // the year and its dash.
  for (size_t i = 0; i < d.days.size(); i += labelEvery)
    svg += Text(left + step * (static_cast<double>(i) + 0.5), bottom + 16, d.days[i].key.mid(5));
  svg += Line(left, bottom, right, bottom, QStringLiteral("axis"));
  // Legend.
  svg += QStringLiteral("<rect x=\"%1\" y=\"6\" width=\"10\" height=\"10\" fill=\"%2\"/>\n").arg(F(left)).arg(QLatin1String(kBlue));
  svg += Text(left + 14, 15, QStringLiteral("yield"), QStringLiteral("start"));
  // The samples use the style classes, so the dashed one matches the real mean line. The data line
  // itself is a polyline coloured with kOrange, the same value as the class has.
  svg += Line(left + 60, 11, left + 80, 11, QStringLiteral("fpy"));
  svg += Text(left + 84, 15, QStringLiteral("first-pass yield"), QStringLiteral("start"));
  svg += Line(left + 190, 11, left + 210, 11, QStringLiteral("mean"));
  svg += Text(left + 214, 15, QStringLiteral("yield of the whole report"), QStringLiteral("start"));
  svg += QStringLiteral("</svg>\n");
  return svg;
}

QString ParetoChart(const ReportData& d) {
  if (d.pareto.empty()) return QStringLiteral("<p>No failures.</p>\n");
  // With more codes than bars, the tail is left out without a note in the chart, and the
  // cumulative line can end short of 100 %.
  const size_t bars = std::min<size_t>(d.pareto.size(), kMaxParetoBars);
  const double height = kChartHeight + kParetoBottom - kBottom;
  const double left = kLeft, right = kChartWidth - kRight, top = kTop, bottom = height - kParetoBottom;
  const double step = (right - left) / static_cast<double>(bars);
  // The count axis up to a round number at or above the commonest failure.
  const double countStep = NiceStep(std::max<double>(static_cast<double>(d.pareto.front().count), 4.0), 4);
  // A first count of 37 gives a raw step of 9.25, rounded to 10, and a top of 40. The minimum of 4
  // in the step keeps it at 1 or more: a single failure gives step 1 and top 1, not fractions of a
  // failure.
  const double most = std::ceil(static_cast<double>(d.pareto.front().count) / countStep) * countStep;
  QString svg = SvgOpen(height, QStringLiteral("Failures by error code"));
  for (double value = 0; value <= most + 1e-9; value += countStep) {
    const double y = bottom - (bottom - top) * value / most;
    svg += Line(left, y, right, y, QStringLiteral("grid"));
    svg += Text(left - 6, y + 4, Round(value), QStringLiteral("end"));
  }
  // The percent axis is fixed at 0, 25, 50, 75 and 100 over the full plot height. It doesn't
  // follow the grid lines, which belong to the counts.
  for (int i = 0; i <= 4; ++i)
    svg += Text(right + 6, bottom - (bottom - top) * i / 4.0 + 4, QString::number(25 * i) + QStringLiteral(" %"), QStringLiteral("start"));
  QStringList cumulative;
  for (size_t i = 0; i < bars; ++i) {
    const ParetoRow& p = d.pareto[i];
    const double x = left + step * static_cast<double>(i);
    const double h = (bottom - top) * static_cast<double>(p.count) / most;
    svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"><title>%6: %7 (%8)</title></rect>\n")
               .arg(F(x + step * 0.15), F(bottom - h), F(step * 0.7), F(h), QLatin1String(kRed), Esc(p.code), N(p.count),
                    Pct(p.share, 1));
    svg += Text(x + step / 2, bottom - h - 4, N(p.count));
    const double cx = x + step / 2;
    // `cumulative` is a fraction from 0 to 1 and is scaled to the full plot height, unlike the
    // bars, which are scaled by `most`.
    const double cy = bottom - (bottom - top) * p.cumulative;
    cumulative << QStringLiteral("%1,%2").arg(F(cx), F(cy));
    // The circles also show the share when there is one bar, where the line below has a single
    // point and draws nothing.
    svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"%3\"/>\n").arg(F(cx), F(cy), QLatin1String(kGrey));
    // The text ends at the middle of the bar and is turned about that same point, so a long code
    // runs down to the left into the deep bottom margin and doesn't collide with its neighbours.
    // The pivot must stay equal to the text's own position.
    svg += Text(cx, bottom + 14, p.code, QStringLiteral("end"),
                QStringLiteral("transform=\"rotate(-30 %1 %2)\"").arg(F(cx), F(bottom + 14)));
  }
  svg += QStringLiteral("<polyline fill=\"none\" stroke=\"%1\" stroke-width=\"1.5\" points=\"%2\"/>\n")
             .arg(QLatin1String(kGrey), cumulative.join(QLatin1Char(' ')));
  // Drawn after the bars, so that the axis lies over their lower edges.
  svg += Line(left, bottom, right, bottom, QStringLiteral("axis"));
  svg += Text(left, 14, QStringLiteral("failures"), QStringLiteral("start"));
  svg += Text(right, 14, QStringLiteral("cumulative share"), QStringLiteral("end"));
  svg += QStringLiteral("</svg>\n");
  return svg;
}

// One horizontal bar per box, in the order of d.boxes. Flagged boxes differ in fill, outline and
// label, so they can still be told apart in a print without colour.
QString BoxChart(const ReportData& d) {
  std::vector<double> yields;
  for (const BoxYield& b : d.boxes)
    if (const auto y = b.counts.yield()) yields.push_back(*y);
  if (yields.empty()) return QStringLiteral("<p>No box results.</p>\n");
  const double low = AxisFloor(yields);
  // The left margin holds the box names, the right one the yield in figures with the word for a
  // flagged box.
  const double left = 90, right = kChartWidth - 150, top = kTop;
  // The height grows with the number of boxes: four give 30 + 96 + 30 = 156 units, so rows keep
  // their spacing however many there are.
  const double height = top + kBoxRowHeight * static_cast<double>(d.boxes.size()) + 30;
  const double bottom = height - 30;
  const auto xOf = [&](double fraction) { return left + (fraction * 100.0 - low) / (100.0 - low) * (right - left); };
  QString svg = SvgOpen(height, QStringLiteral("Yield per box"));
  for (double value = low, step = NiceStep(100.0 - low, 5); value <= 100.0 + 1e-9; value += step) {
    // The loop counts in percent but xOf takes a fraction, hence the division.
    const double x = xOf(value / 100.0);
    svg += Line(x, top - 4, x, bottom, QStringLiteral("grid"));
    svg += Text(x, bottom + 16, Round(value) + QStringLiteral(" %"));
  }
  for (size_t i = 0; i < d.boxes.size(); ++i) {
    const BoxYield& b = d.boxes[i];
    const double y = top + kBoxRowHeight * static_cast<double>(i);
    const QString name = BoxName(d.boxes, b);
    // Written before the check for a yield, so that a box without results keeps its named, empty
    // row and the rows below stay in place.
    svg += Text(left - 8, y + kBoxRowHeight * 0.65, name, QStringLiteral("end"), QStringLiteral("class=\"mono\""));
    const auto yield = b.counts.yield();
    if (!yield) continue;
    const double w = std::max(0.0, xOf(*yield) - left);
    // The bar is 16 of the row's 24 units high, with 4 free above and below. The p value has three
    // significant digits and changes to exponent form when tiny, so 0.0000123 reads 1.23e-05 and
    // not 0.
    svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"%6><title>%7: yield %8, p = %9</title></rect>\n")
               .arg(F(left), F(y + 4), F(w), F(kBoxRowHeight - 8), QLatin1String(b.flagged ? kRed : kBlue),
                    b.flagged ? QStringLiteral(" stroke=\"#000\" stroke-width=\"1.5\"") : QString(), Esc(name),
                    Pct(yield), QString::number(b.pValue, 'g', 3));
    // Writes the percent sign itself and doesn't use Pct, because Text would escape Pct's
    // entities.
    svg += Text(right + 8, y + kBoxRowHeight * 0.65,
                QString::number(*yield * 100.0, 'f', 2) + QStringLiteral(" %") +
                    (b.flagged ? QStringLiteral("  \u25B2 flagged") : QString()),
                QStringLiteral("start"), b.flagged ? QStringLiteral("class=\"flag\"") : QString());
  }
  // Drawn after the bars, so the dashed line stays visible across those that pass it.
  if (const auto y = d.totals.yield()) {
    const double x = xOf(*y);
    svg += Line(x, top - 4, x, bottom, QStringLiteral("mean"));
    svg += Text(x, top - 8, QStringLiteral("station ") + QString::number(*y * 100.0, 'f', 2) + QStringLiteral(" %"));
  }
  svg += QStringLiteral("</svg>\n");
  return svg;
}

// Chips (pass and fail results) per hour of the day or per shift as bars on the count axis,
// their yield as points on the percent axis at the right.
QString TimeOfDayChart(const ReportData& d, const QString& label) {
  // The largest row is searched for, as the rows stand in chart order and the first need not be
  // the highest.
  qint64 most = 0;
  std::vector<double> yields;
  for (const TimeOfDayRow& r : d.timeOfDay) {
    most = std::max(most, r.counts.chipsWithVerdict());
    if (const auto y = r.counts.yield()) yields.push_back(*y);
  }
  // Covers both no rows and rows without verdicts. It also guarantees that `step` and `axisTop`
  // below divide by more than zero.
  if (most == 0) return QStringLiteral("<p>No box results.</p>\n");
  const double low = AxisFloor(yields);
  const double left = kLeft, right = kChartWidth - kRight, top = kTop, bottom = kChartHeight - kBottom;
  const double step = (right - left) / static_cast<double>(d.timeOfDay.size());
  const double countStep = NiceStep(std::max<double>(static_cast<double>(most), 4.0), 4);
  // The same rounding as in ParetoChart: 130 chips give a raw step of 32.5, rounded to 50, and an
  // axis up to 150.
  const double axisTop = std::ceil(static_cast<double>(most) / countStep) * countStep;
  QString svg = SvgOpen(kChartHeight, label);
  for (double value = 0; value <= axisTop + 1e-9; value += countStep) {
    const double y = bottom - (bottom - top) * value / axisTop;
    svg += Line(left, y, right, y, QStringLiteral("grid"));
    svg += Text(left - 6, y + 4, Round(value), QStringLiteral("end"));
  }
  // Percent labels have their own step and starting value `low`, and get no lines, since the grid
  // already belongs to the counts. A point is therefore read against the right-hand labels, not
  // the nearest grid line.
  for (double value = low, pStep = NiceStep(100.0 - low, 5); value <= 100.0 + 1e-9; value += pStep)
    svg += Text(right + 6, bottom - (bottom - top) * (value - low) / (100.0 - low) + 4, Round(value) + QStringLiteral(" %"),
                QStringLiteral("start"));
  QStringList points;
  // Up to 12 rows are each labelled; with 24 hourly rows it is each third, which leaves room for
  // the text.
  const size_t labelEvery = d.timeOfDay.size() > 12 ? 3 : 1;
  for (size_t i = 0; i < d.timeOfDay.size(); ++i) {
    const TimeOfDayRow& r = d.timeOfDay[i];
    const double x = left + step * static_cast<double>(i);
    const qint64 chips = r.counts.chipsWithVerdict();
    // A row without pass or fail results keeps its slot and label but has no bar.
    if (chips > 0) {
      const double h = (bottom - top) * static_cast<double>(chips) / axisTop;
      svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"><title>%6: %7 chips, yield %8</title></rect>\n")
                 .arg(F(x + step * 0.15), F(bottom - h), F(step * 0.7), F(h), QLatin1String(kBlue), Esc(r.key()), N(chips),
                      Pct(r.counts.yield()));
    }
    if (const auto y = r.counts.yield()) {
      const double cx = x + step / 2;
      const double cy = bottom - (bottom - top) * (*y * 100.0 - low) / (100.0 - low);
      // The limit keeps a point from falling below the axis; the circle uses the same limited
      // value, so it stays on the line.
      points << QStringLiteral("%1,%2").arg(F(cx), F(std::min(cy, bottom)));
      svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"%3\"/>\n").arg(F(cx), F(std::min(cy, bottom)), QLatin1String(kOrange));
    }
    // A longer key is cut to five characters here; the bar's tooltip has it in full.
    if (i % labelEvery == 0) svg += Text(x + step / 2, bottom + 16, r.key().left(5));
  }
  if (points.size() > 1)
    svg += QStringLiteral("<polyline fill=\"none\" stroke=\"%1\" stroke-width=\"1.5\" points=\"%2\"/>\n")
               .arg(QLatin1String(kOrange), points.join(QLatin1Char(' ')));
  svg += Line(left, bottom, right, bottom, QStringLiteral("axis"));
  svg += QStringLiteral("<rect x=\"%1\" y=\"6\" width=\"10\" height=\"10\" fill=\"%2\"/>\n").arg(F(left)).arg(QLatin1String(kBlue));
  svg += Text(left + 14, 15, QStringLiteral("chips (pass and fail)"), QStringLiteral("start"));
  // The class is borrowed for its orange, which matches the points. What is drawn here is the
  // plain yield, not the first-pass one.
  svg += Line(left + 150, 11, left + 170, 11, QStringLiteral("fpy"));
  svg += Text(left + 174, 15, QStringLiteral("yield"), QStringLiteral("start"));
  svg += QStringLiteral("</svg>\n");
  return svg;
}

// Header texts are escaped here, but cells are inserted as they are, because Pct delivers ready
// markup. Callers must therefore put any text from the data through Esc before adding it to a row.
// The first column is aligned left, the others right, as figures.
QString Table(const QStringList& header, const std::vector<QStringList>& rows, const std::vector<bool>& flagged = {}) {
  QString html = QStringLiteral("<table>\n<thead><tr>");
  for (int c = 0; c < header.size(); ++c)
    html += (c == 0 ? QStringLiteral("<th>") : QStringLiteral("<th class=\"n\">")) + Esc(header.at(c)) + QStringLiteral("</th>");
  html += QStringLiteral("</tr></thead>\n<tbody>\n");
  for (size_t r = 0; r < rows.size(); ++r) {
    // `flagged` runs parallel to `rows` by index. It may be shorter or left out; rows beyond its
    // end count as not flagged.
    html += r < flagged.size() && flagged[r] ? QStringLiteral("<tr class=\"flagged\">") : QStringLiteral("<tr>");
    for (int c = 0; c < rows[r].size(); ++c)
      html += (c == 0 ? QStringLiteral("<td>") : QStringLiteral("<td class=\"n\">")) + rows[r].at(c) + QStringLiteral("</td>");
    html += QStringLiteral("</tr>\n");
  }
  return html + QStringLiteral("</tbody>\n</table>\n");
}

QString LocalTime(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

const char* const kStyle = R"css(
body { font-family: "DejaVu Sans", "Segoe UI", Arial, sans-serif; color: #1d1d1d; margin: 24px auto; max-width: 800px; padding: 0 16px; font-size: 14px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #ccc; padding-bottom: 3px; }
p.meta { color: #555; margin: 0 0 12px; }
.cards { display: flex; flex-wrap: wrap; gap: 10px; }
.card { border: 1px solid #ccc; border-radius: 4px; padding: 8px 12px; flex: 1 1 0; min-width: 110px; }
.card .v { font-size: 22px; font-weight: bold; white-space: nowrap; }
.card .l { color: #555; font-size: 12px; }
svg.chart { width: 100%; height: auto; font-size: 11px; font-family: inherit; }
svg .grid { stroke: #ddd; stroke-width: 1; }
svg .axis { stroke: #333; stroke-width: 1; }
svg .mean { stroke: #333; stroke-width: 1.2; stroke-dasharray: 5 4; }
svg .fpy { stroke: #d9822b; stroke-width: 1.5; }
svg .mono { font-family: "DejaVu Sans Mono", Consolas, monospace; }
svg .flag { fill: #c0392b; font-weight: bold; }
table { border-collapse: collapse; margin: 6px 0 8px; font-size: 13px; }
th, td { padding: 3px 10px; border-bottom: 1px solid #e3e3e3; text-align: left; }
th { border-bottom: 1px solid #999; }
.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.flagged td { color: #c0392b; font-weight: bold; }
p.rule { color: #444; font-size: 12px; }
@media print {
  body { margin: 0; max-width: none; font-size: 11pt; }
  h2 { break-after: avoid; }
  svg.chart, table, .cards { break-inside: avoid; }
  .card { border-color: #999; }
}
)css";

}  // namespace

// Appends the sections in page order. Each arg() is applied to its own fragment before it is
// appended, not to the page so far, so a percent sign followed by a digit in earlier data can't be
// replaced by mistake. Keep to that when adding a section.
QString ReportHtml(const ReportData& d, const ReportHeading& heading) {
  // A report of simulated runs says so in its title and its first line.
  const QString title = d.query.simulated == SimulatedRuns::Only      ? QStringLiteral("Simulated runs: station report")
                        : d.query.simulated == SimulatedRuns::Include ? QStringLiteral("Station report with simulated runs")
                                                                      : QStringLiteral("Station report");
  QString h = QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>%1</title>\n<style>").arg(title);
  h += QString::fromUtf8(kStyle);
  h += QStringLiteral("</style>\n</head>\n<body>\n<h1>%1</h1>\n").arg(title);
  QString range;
  // Each part starts with a space because it follows the word "runs" directly. With neither limit
  // set, `range` stays empty and ": all" takes its place.
  if (d.query.sinceMs) range += QStringLiteral(" from ") + LocalTime(*d.query.sinceMs);
  if (d.query.untilMs) range += QStringLiteral(" until ") + LocalTime(*d.query.untilMs);
  // The arguments go in with a single call, so a database name that contains something like %2 is
  // shown unchanged. Names from outside pass through Esc first.
  h += QStringLiteral("<p class=\"meta\">%1<br>Made %2; runs%3; image: %4%5<br>%6</p>\n")
           .arg(Esc(heading.database), heading.generatedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                range.isEmpty() ? QStringLiteral(": all") : Esc(range),
                (d.query.image.isEmpty() ? QStringLiteral("all") : Esc(d.query.image)) +
                    (d.query.station.isEmpty() ? QString() : QStringLiteral("; station: ") + Esc(d.query.station)),
                d.firstStartMs && d.lastEndMs ? QStringLiteral("; first run %1, last %2").arg(LocalTime(*d.firstStartMs), LocalTime(*d.lastEndMs))
                                              : QString(),
                d.query.simulated == SimulatedRuns::Exclude
                    ? QStringLiteral("Runs on a simulated bench left out: %1 (--simulated include takes them in).").arg(d.simulatedRunsLeftOut)
                : d.query.simulated == SimulatedRuns::Include ? QStringLiteral("Runs on a simulated bench are included.")
                                                              : QStringLiteral("Runs on a simulated bench only: this is no production."));

  // Neither value nor label is escaped: the values may hold Pct's entities, so only markup or
  // plain figures belong here.
  const auto card = [](const QString& value, const QString& label) {
    return QStringLiteral("<div class=\"card\"><div class=\"v\">%1</div><div class=\"l\">%2</div></div>").arg(value, label);
  };
  h += QStringLiteral("<div class=\"cards\">") + card(Pct(d.totals.yield()), QStringLiteral("yield")) +
       card(Pct(d.totals.firstPassYield()), QStringLiteral("first-pass yield")) +
       card(N(d.totals.total()), QStringLiteral("box results, %1 passed").arg(d.totals.pass)) +
       card(N(d.runs), QStringLiteral("runs")) +
       card(d.throughput.chipsPerRunHour ? QString::number(*d.throughput.chipsPerRunHour, 'f', 1) : QStringLiteral("&#8211;"),
            QStringLiteral("chips per hour of run time")) +
       QStringLiteral("</div>\n");
  h += QStringLiteral("<p class=\"rule\">%1: fail %2, not_reopened %3, interrupted %4. %5; %6.</p>\n")
           .arg(QStringLiteral("Box results"), N(d.totals.fail), N(d.totals.notReopened), N(d.totals.interrupted),
                Esc(YieldRuleText()), Esc(FirstPassYieldRuleText()));

  h += QStringLiteral("<h2>Yield per day</h2>\n") + DayChart(d);

  // Without failures the chart function returns a short sentence, and the table is then left out.
  h += QStringLiteral("<h2>Failures by error code</h2>\n") + ParetoChart(d);
  if (!d.pareto.empty()) {
    std::vector<QStringList> rows;
    for (const ParetoRow& p : d.pareto) rows.push_back({Esc(p.code), Esc(p.text), N(p.count), Pct(p.share), Pct(p.cumulative)});
    h += Table({QStringLiteral("error"), QStringLiteral("on the screen"), QStringLiteral("count"), QStringLiteral("share"),
                QStringLiteral("cumulative")},
               rows);
  }

  h += QStringLiteral("<h2>Yield per box</h2>\n") + BoxChart(d);
  if (!d.boxes.empty()) {
    std::vector<QStringList> rows;
    std::vector<bool> flagged;
    for (const BoxYield& b : d.boxes) {
      // The "other" column sums the not reopened and the interrupted results, so pass, fail and
      // other together cover the four kinds of result counted here.
      rows.push_back({Esc(b.locationId), Esc(b.station), Esc(ScreenNumbers(b.slotNumbers)), N(b.counts.pass), N(b.counts.fail),
                      N(b.counts.notReopened + b.counts.interrupted), Pct(b.counts.yield()), QString::number(b.pValue, 'g', 3),
                      b.flagged ? QStringLiteral("flagged") : QString()});
      // Must be filled in the same loop as `rows`, one entry per row, since Table matches the two
      // by index.
      flagged.push_back(b.flagged);
    }
    h += Table({QStringLiteral("box"), QStringLiteral("station"), QStringLiteral("screen"), QStringLiteral("pass"), QStringLiteral("fail"),
                QStringLiteral("other"), QStringLiteral("yield"), QStringLiteral("p"), QStringLiteral("flag")},
               rows, flagged);
    h += QStringLiteral("<p class=\"rule\">Flag: %1.</p>\n").arg(Esc(FlagRuleText()));
  }

  h += QStringLiteral("<h2>Throughput</h2>\n");
  const Throughput& t = d.throughput;
  // Rates can be missing; a dash then stands in the cell, so that it isn't read as zero.
  const auto opt = [](std::optional<double> x) { return x ? QString::number(*x, 'f', 1) : QStringLiteral("&#8211;"); };
  h += Table({QStringLiteral("measure"), QStringLiteral("value")},
             {{QStringLiteral("interrupted runs (left out)"), N(t.interruptedRuns)},
              {QStringLiteral("chips (runs with an end)"), N(t.chips)},
              {QStringLiteral("run time, hours"), QString::number(t.runHours, 'f', 2)},
              {QStringLiteral("span, hours"), QString::number(t.spanHours, 'f', 2)},
              {QStringLiteral("chips per hour of run time"), opt(t.chipsPerRunHour)},
              {QStringLiteral("chips per hour of the span"), opt(t.chipsPerSpanHour)}});
  {
    // Title, column heading and the rule below all follow this one value. It comes from the query,
    // so d.timeOfDay must have been built from the same query, or hours would be labelled as
    // shifts.
    const bool shifts = !d.query.shiftStartMinutes.empty();
    const QString title = shifts ? QStringLiteral("Chips and yield per shift") : QStringLiteral("Chips and yield per hour of the day");
    h += QStringLiteral("<h2>%1</h2>\n").arg(title) + TimeOfDayChart(d, title);
    std::vector<QStringList> rows;
    for (const TimeOfDayRow& r : d.timeOfDay)
      rows.push_back({Esc(r.key()), N(r.runs), N(r.counts.pass), N(r.counts.fail), N(r.counts.chipsWithVerdict()),
                      Pct(r.counts.yield()), opt(r.chipsPerRunHour)});
    h += Table({shifts ? QStringLiteral("shift") : QStringLiteral("hour"), QStringLiteral("runs"), QStringLiteral("pass"),
                QStringLiteral("fail"), QStringLiteral("chips"), QStringLiteral("yield"), QStringLiteral("chips per hour of run time")},
               rows);
    // The word is used twice in the sentence: one arg() call replaces each occurrence of %1.
    h += QStringLiteral("<p class=\"rule\">Every run counts in the %1 its start falls in (local time), on every day of the "
                        "report; chips are its pass and fail results; chips per hour of run time as in the throughput, of "
                        "that %1's runs.</p>\n")
             .arg(shifts ? QStringLiteral("shift") : QStringLiteral("hour"));
  }
  if (!d.runTimes.empty()) {
    std::vector<QStringList> rows;
    for (const RunTimeRow& r : d.runTimes)
      rows.push_back({r.image ? Esc(*r.image) : QStringLiteral("(none)"), N(r.boxes), N(r.runs), QString::number(r.medianSeconds, 'f', 1)});
    h += QStringLiteral("<h2>Median run time per image and box count</h2>\n") +
         Table({QStringLiteral("image"), QStringLiteral("boxes"), QStringLiteral("runs"), QStringLiteral("median s")}, rows);
  }

  // The rows get one extra column after the key for image, job, box and error, and none for other
  // groupings.
  if (d.query.by != ReportBy::None) {
    h += QStringLiteral("<h2>By %1</h2>\n").arg(ReportByName(d.query.by));
    std::vector<QStringList> rows;
    QStringList second;  // the image's hash, the job's revision, the box's numbers on the screen, the error's text
    if (d.query.by == ReportBy::Image) second << QStringLiteral("sha256");
    if (d.query.by == ReportBy::Job) second << QStringLiteral("revision");
    if (d.query.by == ReportBy::Box) second << QStringLiteral("screen");
    if (d.query.by == ReportBy::Error) second << QStringLiteral("on the screen");
    for (const GroupRow& g : d.groups) {
      QStringList row{g.missing ? QStringLiteral("(none)") : Esc(g.key)};
      // These conditions must match those that fill `second` above. An extra cell without its
      // heading, or the reverse, would shift all the figures by one column.
      if (d.query.by == ReportBy::Image) row << (g.sha256.isEmpty() ? QStringLiteral("(none)") : Esc(g.sha256));
      if (d.query.by == ReportBy::Job) row << (g.revision.isEmpty() ? QStringLiteral("(none)") : Esc(g.revision));
      if (d.query.by == ReportBy::Box) row << Esc(ScreenNumbers(g.slotNumbers));
      if (d.query.by == ReportBy::Error) row << Esc(g.text);
      rows.push_back(row + QStringList{N(g.counts.pass), N(g.counts.fail), N(g.counts.notReopened), N(g.counts.interrupted),
                                       N(g.counts.total()), Pct(g.counts.yield()), Pct(g.counts.firstPassYield())});
    }
    h += Table(QStringList{ReportByName(d.query.by)} + second + QStringList{QStringLiteral("pass"), QStringLiteral("fail"), QStringLiteral("not_reopened"),
                QStringLiteral("interrupted"), QStringLiteral("total"), QStringLiteral("yield"), QStringLiteral("first-pass")},
               rows);
  }

  if (!d.sockets.empty()) {
    h += QStringLiteral("<h2>Sockets</h2>\n");
    // Builds one row for both socket tables, in the column order of `header` below. A life of zero
    // or less means that none is set, and the check also keeps it out of the division. With 4500
    // insertions and a life of 5000 the used column shows 90.00 %.
    const auto row = [&d](const SocketRow& s) {
      const bool life = d.socketLife > 0;
      return QStringList{Esc(s.serialNumber), N(s.insertions), life ? N(d.socketLife) : QStringLiteral("(none)"),
                         life ? Pct(static_cast<double>(s.insertions) / d.socketLife) : QStringLiteral("(none)"),
                         s.replacedMs ? Esc(QDateTime::fromMSecsSinceEpoch(*s.replacedMs)
                                                .toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                                      : QStringLiteral("(never)")};
    };
    const QStringList header{QStringLiteral("box"), QStringLiteral("insertions"), QStringLiteral("life"),
                             QStringLiteral("used"), QStringLiteral("replaced")};
    // Without a life there is nothing to be near to, so the heading is left out as well. With one,
    // an empty list still says "None.", which shows that the sockets were checked.
    if (d.socketLife > 0) {
      std::vector<QStringList> near;
      for (const SocketRow& s : d.sockets)
        if (d.socketNearLife(s)) near.push_back(row(s));
      h += QStringLiteral("<h3>Sockets near their life (%1 % or more)</h3>\n").arg(kSocketReportNearPercent);
      h += near.empty() ? QStringLiteral("<p>None.</p>\n") : Table(header, near);
    }
    std::vector<QStringList> rows;
    for (const SocketRow& s : d.sockets) rows.push_back(row(s));
    h += QStringLiteral("<h3>Every socket</h3>\n") + Table(header, rows);
    h += QStringLiteral("<p class=\"rule\">Insertions since each socket's last replacement (a run of its box with a chip "
                        "identified), by the box bridge's serial number; %1.</p>\n")
             .arg(d.socketLife > 0 ? QStringLiteral("a life of %1 insertions ([Sockets] LifeInsertions); a box at its "
                                                    "life is left out of runs")
                                         .arg(d.socketLife)
                                   : QStringLiteral("no socket life is set ([Sockets] LifeInsertions)"));
  }
  h += QStringLiteral("</body>\n</html>\n");
  return h;
}

}  // namespace kesto
