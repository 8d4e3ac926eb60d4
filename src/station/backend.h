#pragma once
// Where a station reaches its boxes, chosen once for the window and kesto-cli alike: the
// simulated bench named for this session (--bench FILE, taken from the current folder), else
// the maker's library named for this session (--library, from the current folder), else the
// settings' [Bridge] Bench, else their [Bridge] Library (both taken from the settings file's
// folder). A library named for the session is used even when the settings name a bench.

#include "base/app_settings.h"
#include "link/bridge.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace kesto {

// What the command line names for this session; empty: the settings decide.
struct BackendRequest {
  QString bench;
  QString library;
};

struct StationBackend {
  std::unique_ptr<Bridge> bridge;  // never null: an UnavailableBridge when nothing was reached
  QStringList errors;              // what was tried and why it failed; empty when reached
  // The simulated bench's description file: the one chosen, or the one the bench built as a
  // library was made from; empty for real boxes.
  QString benchFile;
  bool benchChosen = false;  // a bench file was chosen (by the command line or the settings)
  bool reached() const { return errors.isEmpty(); }
};

StationBackend OpenStationBackend(const AppSettings& settings, const QString& settingsFile,
                                  const BackendRequest& request, const QString& currentFolder);

}  // namespace kesto
