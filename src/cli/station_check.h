#pragma once
// "kesto-cli list": the station check a technician runs when commissioning a station or
// chasing a bad socket. Binds the backend as "run" does, prints the library version, every
// device the bridge lists (index, type, location id, serial number, description) and which
// of them are programmer boxes that would get a slot; with --identify it powers each box's
// socket, enters the chip's loader, prints the chip generation (or the failure) and powers
// off again. No flash is written. Window thread only.

#include "cli/cli_options.h"

#include <QIODevice>

namespace kesto::cli {

// How long the check waits for the bridge to list a box.
constexpr int kListWaitSeconds = 3;

// Exit status: kExitAllPassed when at least one programmer box was found, kExitNothingRan
// otherwise (also when no backend could be bound).
int RunStationCheck(const CliOptions& options, QIODevice& out, QIODevice& err);

}  // namespace kesto::cli
