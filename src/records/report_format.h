#pragma once
// A report's output formats, every one written from the same ReportData: text tables for a
// terminal of a given width, CSV and JSON for other tools, and one self-contained HTML file
// (inline CSS and SVG charts, nothing fetched, readable printed).

#include "records/report.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kesto {

enum class ReportFormat { Text, Csv, Json, Html };

// "text", "csv", "json", "html"; nullopt for anything else.
std::optional<ReportFormat> ParseReportFormat(const QString& text);

// What the report says about itself.
struct ReportHeading {
  QString database;       // the file read, as shown
  QDateTime generatedAt;  // local time
};

// The narrowest text accepted; narrower widths are taken as this one.
inline constexpr int kReportMinWidth = 20;

// Every line at most `width` columns: a table too wide first cuts its text column, and
// when that is not enough, shows each row as lines of "column: value".
QString ReportText(const ReportData& data, const ReportHeading& heading, int width);
// One row per figure: section,key,key2,measure,value (with a header line).
QString ReportCsv(const ReportData& data);
QJsonObject ReportJson(const ReportData& data, const ReportHeading& heading);
QString ReportHtml(const ReportData& data, const ReportHeading& heading);

QByteArray RenderReport(ReportFormat format, const ReportData& data, const ReportHeading& heading, int width);

}  // namespace kesto
