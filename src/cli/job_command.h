#pragma once
// "kesto-cli job": the job files an engineer prepares (station/job_file.h).
//
//   kesto-cli job create IMAGE --output FILE --name NAME --revision REV [--quantity N] [--force]
//                        [--program] [--verify] [--fast-verify] [--independent]
//                        [--latency-timer MS] [--expect-boxes N] [--serial-address HEX ...]
//       loads IMAGE as a run would and writes the job: the image's path (from the job file's
//       folder when it lies there), the SHA-256 of its loaded bytes, its generation and the
//       options given (the phases: both when neither is given); an existing FILE only with --force;
//   kesto-cli job show FILE
//       the job's fields, and whether its image is there and is the job's.

#include "cli/cli_options.h"

#include <QIODevice>

namespace kesto::cli {

// Exit status: 0 done (show: the image is the job's), 1 (show) the image is missing or not the
// job's, 2 nothing done (the image not loaded, the file exists, the job file not usable).
int RunJobCommand(const CliOptions& options, QIODevice& out, QIODevice& err);

}  // namespace kesto::cli
