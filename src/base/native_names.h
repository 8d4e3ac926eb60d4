#pragma once
// File names given to the program in bytes that are not valid text in the system's encoding
// (on Unix, a name that is not valid UTF-8). Decoded into a QString such a name has U+FFFD
// where the bytes were, and opening that text finds nothing. The program keeps the bytes of
// each such argument, so that a file named by one still opens by its own bytes.

#include <QByteArray>
#include <QString>

namespace kesto {

// Keeps the path components of `argument` (the bytes as the system passed them) that do not
// survive decoding.
void RememberNativeArgument(const QByteArray& argument);

// Whether `fileName` has a component that only its remembered bytes can open.
bool NeedsNativeName(const QString& fileName);

// The bytes that open `fileName`: its encoding, with every component that did not survive
// decoding given back as the bytes it came from. A component that two different remembered
// names decode to stays as decoded (and so is not found).
QByteArray NativeFileName(const QString& fileName);

}  // namespace kesto
