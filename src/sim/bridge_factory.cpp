/*
 * Tries one backend only: a named bench file that fails to load ends in an UnavailableBridge and
 * does not fall through to the library, while a name made of spaces counts as no bench.
 */
#include "sim/bridge_factory.h"

#include "link/library_bridge.h"
#include "sim/sim_bridge.h"

namespace kesto {

OpenedBridge OpenBridge(const BridgeChoice& choice) {
  OpenedBridge out;
  if (!choice.benchFile.trimmed().isEmpty()) {
    QStringList errors;
    if (auto bench = SimBridge::fromFile(choice.benchFile.trimmed(), &errors)) {
      out.bridge = std::move(bench);
      return out;
    }
    // The summary goes ahead of whatever reasons fromFile() put in the list.
    errors.prepend(QStringLiteral("Simulated bench \"%1\" could not be started.").arg(choice.benchFile.trimmed()));
    out.errors = errors;
    out.bridge = std::make_unique<UnavailableBridge>(errors);
    return out;
  }
  auto library = std::make_unique<LibraryBridge>(choice.library);
  if (library->bound()) {
    out.bridge = std::move(library);
    return out;
  }
  out.errors = library->errors();
  out.bridge = std::make_unique<UnavailableBridge>(out.errors);
  return out;
}

}  // namespace kesto
