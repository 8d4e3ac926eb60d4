#pragma once
// The operating-system account the program runs under, as the records and the audit trail
// name it: taken from the system's account of the process (not from the environment, which
// the person at the station can set to anything); the environment's name only where the
// system gives none.

#include <QString>

namespace kesto {

// The account's login name; "unknown" when neither the system nor the environment names one.
QString OsUserName();

}  // namespace kesto
