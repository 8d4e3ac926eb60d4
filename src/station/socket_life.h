#pragma once
// Socket life: each box's socket wears with its insertions (a run of the box in which a chip
// was identified), counted by the box bridge's serial number in the station database (so the
// count follows the box from port to port, and every program of the station counts into it).
// With [Sockets] LifeInsertions set, every start names the boxes whose sockets have reached
// kSocketNearPercent of their life, and leaves out of the run the boxes whose sockets have
// reached it, until "kesto-cli socket replaced --box SERIAL" resets the count.

#include "records/recorder.h"

#include <QString>

#include <functional>
#include <optional>

namespace kesto {

class MessageLog;

// From this share of its life on, a socket is named in red at every start.
inline constexpr int kSocketNearPercent = 90;

enum class SocketWear {
  Fresh,  // below kSocketNearPercent of its life, or no life set
  Near,   // from kSocketNearPercent of its life
  Worn,   // its life reached: the box is left out of runs
};
SocketWear WearOf(qint64 insertions, int lifeInsertions);

// "socket 1234/10000" ("socket 1234" with no life set).
QString SocketCountText(qint64 insertions, int lifeInsertions);

// What the station's start asks of each box (ProgrammingRun::setBoxGate): the count of its
// socket read from the station database of `records`; the red lines of the sockets near and
// at their life (shown with `log`); true for a box to leave out. A box without a serial
// number is never left out (said once); neither is any box when the database cannot be read
// (said once a session, in red). Nothing (an empty function) with no life set.
std::function<bool(int slot, const QString& serialNumber)> MakeSocketGate(MessageLog& log, const RecordsConfig& records,
                                                                          int lifeInsertions);

// A socket's count as the audit trail's "socket replaced" row has it before and after:
// "box KC1: 10000 insertions".
QString SocketReplacedText(const QString& serialNumber, qint64 insertions);

// The insertions of box `serialNumber`'s socket in the station database at `databasePath` (0
// for a box never counted); nothing, with the reason, when it cannot be read.
std::optional<qint64> ReadSocketInsertions(const QString& databasePath, const QString& serialNumber, QString* reason);

// The socket of box `serialNumber` was replaced: its count back to 0, the replacement kept
// with the OS user and the time, then a "socket replaced" row of the audit trail (`program`:
// "cli", "window"). False, with the reason, when the records are off or the database cannot
// be written or does not know the box; *insertionsBefore is the count it had. A replacement
// recorded whose audit row could not be written is true, with the line that says so in
// *auditFailure (empty when the row was written).
bool RecordSocketReplaced(const RecordsConfig& records, const QString& program, const QString& serialNumber,
                          QString* reason, qint64* insertionsBefore = nullptr, QString* auditFailure = nullptr);

}  // namespace kesto
