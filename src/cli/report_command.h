#pragma once
// kesto-cli report: the yield report of the station database.
//
//   kesto-cli report [--records FILE | --line] [--settings FILE] [--log-dir DIR] [--since WHEN]
//                    [--until WHEN] [--image NAME|SHA] [--station NAME]
//                    [--by day|box|image|error|operator|work-order|station]
//                    [--format text|csv|json|html] [-o FILE]
//
// The database is the one the runs write (--records, else the settings' [Records]
// Database, else records.sqlite beside the daily log folder), or with --line the line
// database of the settings' [Records] LineDatabase, every station's runs. Text fits the width of the
// terminal (COLUMNS when set; 80 columns when the output is no terminal).

#include "records/report.h"
#include "records/report_format.h"

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <optional>

namespace kesto::cli {

struct ReportOptions {
  QString records;   // --records FILE
  QString settings;  // --settings FILE
  QString logDir;    // --log-dir DIR
  bool line = false;  // --line: the line database
  ReportQuery query;
  ReportFormat format = ReportFormat::Text;
  QString output;    // -o FILE; empty: standard output
  bool help = false;
};

struct ParsedReportCommand {
  ReportOptions options;
  QString error;  // empty when usable
};

// `arguments` after "report"; `now` is the moment that "today" and "7d" are counted from.
ParsedReportCommand ParseReportCommand(const QStringList& arguments, const QDateTime& now);

// The width text is written at: COLUMNS when it is a number, else the terminal's width when
// `terminalColumns` is known, else 80.
int ReportWidth(const QByteArray& columnsVariable, std::optional<int> terminalColumns);

// Runs the command: 0 when the report was written, 2 when it could not be (bad option, no
// database, a file that is no database, the output not writable).
int RunReportCommand(const QStringList& arguments, QIODevice& out, QIODevice& err);

}  // namespace kesto::cli
