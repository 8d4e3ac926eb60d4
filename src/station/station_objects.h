#pragma once
// The objects a station's run works with, owned together and released in the one order that
// keeps each valid for what uses it: the run first (its destructor stops every worker and
// closes every port), then the message log, the image and the bridge. The window host the log
// shows its lines on belongs to the front-end and must outlive the whole.

#include <memory>

namespace kesto {

class Bridge;
class MessageLog;
class ProgrammingRun;
struct RomImage;

struct StationObjects {
  StationObjects();
  StationObjects(const StationObjects&) = delete;
  StationObjects& operator=(const StationObjects&) = delete;
  ~StationObjects();

  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<RomImage> image;
  std::unique_ptr<MessageLog> log;
  std::unique_ptr<ProgrammingRun> run;
};

}  // namespace kesto
