// The window thread's side of every exchange with a box, on a bridge that answers anything:
// discovery's device list (counts and nodes), port setup, control lines and LEDs, and the
// loader link (sync, generation probe, speed commands) with arbitrary bytes and queue counts.
// No answer may overrun a buffer, crash, or hang past the waits' limits, and what the link
// reports must hold together.

#include "fuzz_support.h"

#include "link/programmer_link.h"
#include "log/message_log.h"

#include <QTemporaryDir>

using namespace kesto;

namespace {

struct Env {
  // Each reading of the tick count moves it on by 400 ms: a 2 s phase of the sync ends after
  // about five attempts, the 10 s device list after about twenty-five polls.
  fuzz::StepClock clock{400};
  ScopedTickSource ticks{&clock};
  QTemporaryDir dir{fuzz::ScratchTemplate()};
  fuzz::NullHost host;
  MessageLog log{host, dir.filePath(QStringLiteral("Log_Files"))};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::InitApplication(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env env;
  env.host.clear();
  FuzzedDataProvider in(data, size);
  fuzz::FuzzBridge bridge(in);
  ProgrammerLink link(bridge, env.log);
  ProgrammerTable& table = link.table();

  for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
    const int slot = in.ConsumeIntegralInRange<int>(-1, kMaxProgrammers);
    if (slot >= 0 && slot < kMaxProgrammers && in.ConsumeBool()) {
      table.PortHandle[static_cast<std::size_t>(slot)] = in.ConsumeIntegral<std::uint32_t>();
      table.SlotReady[static_cast<std::size_t>(slot)] = 1;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {
        const bool found = link.DiscoverProgrammers();
        fuzz::Require(table.ProgrammerCount >= 0 && table.ProgrammerCount <= kMaxProgrammers, "programmer count");
        bool anyReady = false;
        for (int s = 0; s < table.ProgrammerCount; ++s) anyReady = anyReady || table.SlotReady[static_cast<std::size_t>(s)];
        fuzz::Require(!found || anyReady, "discovery found boxes but opened none");
        break;
      }
      case 1: {
        const int count = link.WaitForDeviceList(static_cast<int>(kDeviceListLimitSeconds), 1);
        fuzz::Require(count <= link.DeviceInfoCount() || link.DeviceInfoCount() == 0 || count < 1,
                      "a device count beyond the list held");
        break;
      }
      case 2: {
        const bool ok = link.SyncWithLoader(slot);
        if (slot >= 0 && slot < kMaxProgrammers) {
          const std::uint8_t gen = table.ChipIsFirstGen[static_cast<std::size_t>(slot)];
          fuzz::Require(gen <= 1, "generation flag");
          fuzz::Require(ok || gen == 0, "a failed sync left a generation");
        }
        break;
      }
      case 3: link.SetFirstGenSpeed(slot, in.ConsumeIntegral<std::uint32_t>()); break;
      case 4: link.SetSecondGenSpeed(slot, in.ConsumeIntegral<std::uint32_t>()); break;
      case 5: link.ConfigurePort(slot, in.ConsumeIntegral<int>()); break;
      case 6:
        link.SocketPowerOn(slot);
        link.EnterLoader(slot);
        break;
      case 7: link.SetLeds(slot, in.ConsumeIntegral<std::uint8_t>()); break;
      case 8: {
        const std::uint16_t got = link.RxRead(table.PortHandle[static_cast<std::size_t>(std::max(slot, 0) % kMaxProgrammers)],
                                              in.ConsumeIntegral<std::uint32_t>());
        fuzz::Require(got <= kRxBufferSize, "RxRead reported more than RxBuffer holds");
        break;
      }
      default:
        link.CloseAllPorts();
        break;
    }
    fuzz::Require(link.TxLength() <= kTxBufferSize, "TxLength beyond TxBuffer");
  }
  return 0;
}
