/*
 * Turns the error word stored with a box result back into what the operator saw, by scanning a
 * constant table whose rows pair an enum code with its texts. The list lookup does the search, and
 * the one-line form only joins its result, so both agree on every code.
 */
#include "records/error_texts.h"

#include "base/run_event.h"

namespace kesto {
namespace {

struct CodeTexts {
  BoxErrorCode code;
  // The list only points at its elements: they live as long as kTexts does, and copying a row does
  // not copy them.
  std::initializer_list<const char*> texts;
};

// The one table of the operator's texts by code.
const CodeTexts kTexts[] = {
    {BoxErrorCode::PortOpenFailed, {"Failed to open port."}},
    {BoxErrorCode::LatencyTimerFailed, {"Failed to setup Latency Timer."}},
    {BoxErrorCode::BaudRateFailed,
     {"Failed to change baudrate.", "Failed to change UART baudrate to 1M baud.", "Failed to change UART baudrate to 3M baud."}},
    {BoxErrorCode::SocketPowerFailed, {"Failed to Power-up socket."}},
    {BoxErrorCode::LoaderEntryFailed, {"Failed to activate Prog_Loader."}},
    {BoxErrorCode::NoSync, {"Failed to read Chip ID.", "Failed to synchronize with chip."}},
    {BoxErrorCode::ChipIdFailed, {"Failed to read Chip ID.", "Failed to synchronize with chip."}},
    {BoxErrorCode::GenerationMismatch,
     {"Can't programm SNX1 Chip with SNX2 ROM file.", "Can't programm SNX2 Chip with SNX1 ROM file."}},
    {BoxErrorCode::SpeedChangeFailed,
     {"Failed to change SNX1 baudrate to 1M baud.", "Failed to change SNX2 baudrate to 1M baud.",
      "Failed to change SNX1 baudrate to 3M baud.", "Failed to change SNX2 baudrate to 3M baud."}},
    {BoxErrorCode::ThreadStartFailed,
     {"Failed to initialize write process.", "Failed to initialize Verify process.",
      "Failed to initialize Read button process."}},
    {BoxErrorCode::PortWriteFailed, {"Failed to write Flash.", "Failed to verify Flash."}},
    {BoxErrorCode::WriteAckTimeout, {"Failed to write Flash."}},
    {BoxErrorCode::ReadTimeout, {"Failed to verify Flash."}},
    {BoxErrorCode::BadReadReply, {"Failed to verify Flash."}},
    {BoxErrorCode::VerifyMismatch, {"Verify error!"}},  // then the address and both bytes
    {BoxErrorCode::ButtonReadFailed, {"Failed to read 'PROGRAM' button status."}},
    {BoxErrorCode::BoxUnplugged, {}},
};

}  // namespace

QStringList OperatorErrorTexts(const QString& code) {
  for (const CodeTexts& c : kTexts) {
    // The table holds enum values, so each is turned into its word to compare; the first match
    // returns, and a second row for the same code would never be read.
    if (BoxErrorCodeName(c.code) != code) continue;
    QStringList out;
    // fromLatin1 takes each byte as one character, so the table's texts must stay plain ASCII or
    // Latin-1.
    for (const char* t : c.texts) out << QString::fromLatin1(t);
    return out;
  }
  return {};
}

// For no_sync this gives "Failed to read Chip ID. / Failed to synchronize with chip."; a single
// text comes back without a separator.
QString OperatorErrorText(const QString& code) { return OperatorErrorTexts(code).join(QStringLiteral(" / ")); }

}  // namespace kesto
