#pragma once
// The reading side of reports: queries over the station database or the line database (one
// row per run with its box results counted, the box results counted by box, verdict and error
// code, the boxes' slots, and the simulated runs left out), from which every figure of a
// ReportData is put together. Every SQL text of reports is in report_queries.cpp.

#include "records/report.h"

#include <QSqlDatabase>
#include <QString>

namespace kesto {

// False with the reason in *error when the database cannot be read.
bool ReadReport(QSqlDatabase& db, const ReportQuery& query, ReportData* out, QString* error);

}  // namespace kesto
