#pragma once
// Chooses and opens the backend of the bridge layer at start-up: the simulated bench when a
// bench file is named ([Bridge] Bench, or --bench FILE), otherwise the maker's library
// ([Bridge] Library, default "zbbrix"). Whatever fails, a backend comes back: an
// UnavailableBridge whose calls all fail, with the reasons in `errors` for the operator.

#include "link/bridge.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace kesto {

struct BridgeChoice {
  QString library;    // name or path of the bridge library; empty: "zbbrix"
  QString benchFile;  // bench description file; empty: no simulated bench
};

struct OpenedBridge {
  std::unique_ptr<Bridge> bridge;  // never null
  QStringList errors;              // what was tried and why it failed; empty on success
};

OpenedBridge OpenBridge(const BridgeChoice& choice);

}  // namespace kesto
