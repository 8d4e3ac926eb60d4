#pragma once
// What a run tells its host about each box, as values: the box found, its chip, each
// transfer phase started and ended, each failure with a stable code and the facts that
// belong to it, the LEDs set and the verdict; and how the run ended. The run shows its
// texts as ever; these values say the same for programs that keep records (the headless
// front-end's table and JSON lines), so that nothing has to be read back out of a text.
// Made and handed over on the window thread only (a worker's failure reaches it through
// the worker's report).

#include "base/chip_generation.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace kesto {

QString ChipGenerationName(ChipGeneration generation);  // "SNX1", "SNX2"

enum class TransferPhase { Program, Verify };
QString TransferPhaseName(TransferPhase phase);  // "program", "verify"

// Why a box failed. The words of BoxErrorCodeName are stable: records keep them.
enum class BoxErrorCode {
  PortOpenFailed,      // port_open_failed: discovery could not open the box's port
  LatencyTimerFailed,  // latency_timer_failed
  BaudRateFailed,      // baud_rate_failed: the port's speed or format could not be set (baud)
  SocketPowerFailed,   // socket_power_failed
  LoaderEntryFailed,   // loader_entry_failed: the loader-entry pulse could not be given
  NoSync,              // no_sync: the loader did not answer the sync request (baud)
  ChipIdFailed,        // chip_id_failed: synced, but no generation probe was answered (baud)
  GenerationMismatch,  // generation_mismatch: the image is for the other generation; the run ends
  SpeedChangeFailed,   // speed_change_failed: the loader's speed command could not be sent (baud)
  ThreadStartFailed,   // thread_start_failed: the box's worker could not be started (phase)
  PortWriteFailed,     // port_write_failed: a block command or data not taken by the port (phase, block, address)
  WriteAckTimeout,     // write_ack_timeout: no acknowledgement of a block within the limit (block, address)
  ReadTimeout,         // read_timeout: no whole reply to a block read within the limit (block, address)
  BadReadReply,        // bad_read_reply: a block read answered with the wrong size or lead byte (block, address)
  VerifyMismatch,      // verify_mismatch: a byte read back differs from the image (block, address, expected, actual)
  ButtonReadFailed,    // button_read_failed: the PROGRAM button's line could not be read
  BoxUnplugged,        // box_unplugged: the end of the run could not reopen the box (unplugged, or held elsewhere)
};
QString BoxErrorCodeName(BoxErrorCode code);

// The facts of a failure; only those that apply are set.
struct BoxErrorFields {
  std::optional<TransferPhase> phase;
  std::optional<std::int32_t> block;      // block index in the image, from 0
  std::optional<std::uint32_t> address;   // byte address in the image (and the chip's flash)
  std::optional<std::uint8_t> expected;   // the image's byte
  std::optional<std::uint8_t> actual;     // the chip's byte
  std::optional<std::uint32_t> baud;      // the speed being set or spoken
};

struct BoxError {
  BoxErrorCode code = BoxErrorCode::PortOpenFailed;
  BoxErrorFields fields;
  QString text;  // the red line shown for it, exactly; empty when the run shows none
};

// A box's verdict at the end of a run. Interrupted is given by a front-end whose run was
// ended from outside, never by the run itself.
enum class Verdict { Pass, Fail, NotReopened, Interrupted };
QString VerdictWord(Verdict verdict);  // "pass", "fail", "not_reopened", "interrupted"

// How a run ended.
enum class RunEnd {
  Results,             // the boxes got their verdicts
  NoOptions,           // neither phase chosen
  ImageNotLoaded,
  NoBox,
  GenerationMismatch,
  SerialRefused,       // the serial number settings were refused, or the journal could not be used
  SerialsExhausted,    // fewer serial numbers left than boxes found
  BoxCountRefused,     // another number of boxes found than the run was told to expect
  QuantityRefused,     // the start's gate refused it (the job's quantity), before any box was powered
};

namespace run_event {

struct RunStarted {};  // START taken: the options are ticked, the controls in their running set
struct BoxFound {
  int slot = 0;
  std::uint32_t locationId = 0;
  QString serialNumber;
  QString description;
};
struct ChipIdentified {
  int slot = 0;
  ChipGeneration generation = ChipGeneration::SNX2;
};
struct PhaseStarted {
  int slot = 0;
  TransferPhase phase = TransferPhase::Program;
};
struct PhaseEnded {
  int slot = 0;
  TransferPhase phase = TransferPhase::Program;
  bool ok = false;
};
struct BoxFailed {
  int slot = 0;
  BoxError error;
};
struct LedsSet {
  int slot = 0;
  bool pass = false;  // the pass LED, else the fail LED
  bool ok = false;    // the bridge took the pattern
};
struct BoxVerdict {
  int slot = 0;
  Verdict verdict = Verdict::Fail;
};
// The box got its own serial number (the value's text as configured), before its write.
struct SerialAssigned {
  int slot = 0;
  QString value;
};
// A verify-only run read the box's serial number field back: its value, or blank (all 0xFF).
struct SerialFound {
  int slot = 0;
  QString value;
  bool blank = false;
};
struct RunEnded {
  RunEnd end = RunEnd::Results;
};

}  // namespace run_event

using RunEvent = std::variant<run_event::RunStarted, run_event::BoxFound, run_event::ChipIdentified,
                              run_event::PhaseStarted, run_event::PhaseEnded, run_event::BoxFailed,
                              run_event::LedsSet, run_event::BoxVerdict, run_event::SerialAssigned,
                              run_event::SerialFound, run_event::RunEnded>;

}  // namespace kesto
