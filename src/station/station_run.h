#pragma once
// The programming run of a station, wired in one place for the window, kesto-cli and the
// benchmark: its bridge, its window (through the message log), its image, what it is told
// (station/run_options.h) and the station's records.

#include "station/run_options.h"

#include <memory>

namespace kesto {

class Bridge;
class MessageLog;
class ProgrammingRun;
class StationRecorder;
struct RomImage;

// With `recorder`, the front-end writes each run's records on runFinished (the counters and
// the daily log block with them), and no serial number the records hold is given out again;
// without one (the benchmark) the run's end writes its counters and daily log block itself.
// With a recorder and a socket life set, the boxes whose sockets are worn out are left out
// of every start (station/socket_life.h).
std::unique_ptr<ProgrammingRun> MakeStationRun(Bridge& bridge, MessageLog& log, RomImage& image,
                                               const RunOptions& options, const StationRecorder* recorder);

}  // namespace kesto
