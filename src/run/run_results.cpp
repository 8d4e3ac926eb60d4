// The verdict of every box at the end of a run: LEDs and yield.

#include "run/run_impl.h"

namespace kesto {

void ProgrammingRun::Impl::ReportResults() {
  for (int s = 0; s < count(); ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (table().LocationId[i] == 0) continue;
    const ZB_HANDLE h = link.OpenByLocation(table().LocationId[i]);
    if (h == 0) {
      // Unplugged or held by another program: no verdict, no LED.
      table().SlotReady[i] = 0;
      setStatus(QStringLiteral("Status: Error!"));
      continue;
    }
    table().PortHandle[i] = h;
    if (table().SlotReady[i]) {
      ++q.PassCount;
      setStatus(QStringLiteral("Status: OK."));
      link.SetLeds(s, kPassLeds);
    } else {
      ++q.FailCount;
      setStatus(QStringLiteral("Status: Error!."));
      link.SetLeds(s, kFailLeds);
    }
  }
  link.CloseAllPorts();
  ShowYield();
}

}  // namespace kesto
