// The bench description reader on arbitrary file bytes: a description is either refused with
// reasons or taken, and a bench built from a taken one lists and opens its devices.

#include "fuzz_support.h"

#include "sim/bench_description.h"
#include "sim/sim_bridge.h"

#include <QTemporaryDir>

#include <vector>

using namespace kesto;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::InitApplication(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QTemporaryDir dir{fuzz::ScratchTemplate()};
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QStringList errors;
  std::optional<BenchDescription> bench = BenchDescription::fromText(bytes, dir.path(), QStringLiteral("fuzz.ini"), &errors);
  fuzz::Require(bench.has_value() == errors.isEmpty(), "a bench refused without a reason, or taken with one");
  if (!bench) return 0;

  // The flash stays in memory: no files for the fuzzer to fill the disk with.
  bench->flashDir.clear();
  SimBridge sim(*bench);
  std::uint32_t listed = 0;
  if (sim.ZB_CreateDeviceInfoList(&listed) != ZB_OK) return 0;
  fuzz::Require(listed <= bench->devices.size(), "more devices listed than described");
  std::vector<ZbDeviceInfoNode> nodes(listed);
  std::uint32_t filled = listed;
  if (listed > 0 && sim.ZB_GetDeviceInfoList(nodes.data(), &filled) == ZB_OK) {
    for (std::uint32_t i = 0; i < std::min(filled, listed); ++i) {
      ZB_HANDLE h = 0;
      if (sim.ZB_OpenEx(nodes[i].LocId, ZB_OPEN_BY_LOCATION, &h) == ZB_OK) sim.ZB_Close(h);
    }
  }
  return 0;
}
