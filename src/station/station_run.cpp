#include "station/station_run.h"

#include "records/recorded_serials.h"
#include "records/recorder.h"
#include "run/programming_run.h"
#include "station/station_quantity.h"
#include "station/socket_life.h"

namespace kesto {

std::unique_ptr<ProgrammingRun> MakeStationRun(Bridge& bridge, MessageLog& log, RomImage& image,
                                               const RunOptions& options, const StationRecorder* recorder) {
  auto run = std::make_unique<ProgrammingRun>(bridge, log, image);
  ApplyRunOptions(*run, options);
  SetQuantityGate(*run, options, log);
  if (!recorder) return run;
  run->setRecordsDeferred(true);
  // Serial numbers: what the records hold is never given out again.
  if (recorder->config().enabled) run->setSerialRecords(SerialRecordsOf(recorder->config().databasePath));
  // Socket life: the boxes whose sockets are worn out are left out of each start.
  run->setBoxGate(MakeSocketGate(log, recorder->config(), options.socketLife));
  return run;
}

}  // namespace kesto
