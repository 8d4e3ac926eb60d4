/*
 * The constructor and destructor are defined here, where the owned types are complete, as
 * unique_ptr's deletion requires.
 */
#include "station/station_objects.h"

#include "link/bridge.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"

namespace kesto {

StationObjects::StationObjects() = default;

StationObjects::~StationObjects() {
  run.reset();
  log.reset();
  image.reset();
  bridge.reset();
}

}  // namespace kesto
