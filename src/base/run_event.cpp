#include "base/run_event.h"

namespace kesto {

QString ChipGenerationName(ChipGeneration generation) {
  return QString::fromLatin1(GenerationOf(generation).name);
}

QString TransferPhaseName(TransferPhase phase) {
  return phase == TransferPhase::Program ? QStringLiteral("program") : QStringLiteral("verify");
}

QString BoxErrorCodeName(BoxErrorCode code) {
  // No default label, so a compiler that checks switches over enums can report an enumerator left
  // without a word.
  switch (code) {
    case BoxErrorCode::PortOpenFailed: return QStringLiteral("port_open_failed");
    case BoxErrorCode::LatencyTimerFailed: return QStringLiteral("latency_timer_failed");
    case BoxErrorCode::BaudRateFailed: return QStringLiteral("baud_rate_failed");
    case BoxErrorCode::SocketPowerFailed: return QStringLiteral("socket_power_failed");
    case BoxErrorCode::LoaderEntryFailed: return QStringLiteral("loader_entry_failed");
    case BoxErrorCode::NoSync: return QStringLiteral("no_sync");
    case BoxErrorCode::ChipIdFailed: return QStringLiteral("chip_id_failed");
    case BoxErrorCode::GenerationMismatch: return QStringLiteral("generation_mismatch");
    case BoxErrorCode::SpeedChangeFailed: return QStringLiteral("speed_change_failed");
    case BoxErrorCode::ThreadStartFailed: return QStringLiteral("thread_start_failed");
    case BoxErrorCode::PortWriteFailed: return QStringLiteral("port_write_failed");
    case BoxErrorCode::WriteAckTimeout: return QStringLiteral("write_ack_timeout");
    case BoxErrorCode::ReadTimeout: return QStringLiteral("read_timeout");
    case BoxErrorCode::BadReadReply: return QStringLiteral("bad_read_reply");
    case BoxErrorCode::VerifyMismatch: return QStringLiteral("verify_mismatch");
    case BoxErrorCode::ButtonReadFailed: return QStringLiteral("button_read_failed");
    case BoxErrorCode::BoxUnplugged: return QStringLiteral("box_unplugged");
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it gives a
  // null string.
  return {};
}

QString VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass: return QStringLiteral("pass");
    case Verdict::Fail: return QStringLiteral("fail");
    case Verdict::NotReopened: return QStringLiteral("not_reopened");
    case Verdict::Interrupted: return QStringLiteral("interrupted");
  }
  return {};
}

}  // namespace kesto
