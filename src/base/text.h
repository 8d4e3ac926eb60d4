#pragma once
// Small formatting helpers for the system's texts: "%x" is upper-case hexadecimal,
// "%.4d" fills with zeros, sizes above 1000 bytes show as thousands.

#include <QString>

#include <cstdint>

namespace kesto {

// A line of forty '-' (or another character).
QString Separator(QChar c = QLatin1Char('-'));

// Upper-case hexadecimal with at least `digits` digits, zero-filled.
QString Hex(std::uint32_t value, int digits = 1);

// Decimal with at least `digits` digits, zero-filled ("%.4d"); a minus sign comes first.
QString ZeroPadded(long long value, int digits);

// "%d Bytes" up to 1000, "%d.%.3d kBytes" above: "65.536 kBytes", "1000 Bytes".
QString SizeText(long long bytes);

// The file's name without its folder (either separator).
QString FileNameOnly(const QString& path);

// The text with each control character (C0, DEL, C1) shown as "\xHH", the form feed that
// separates a worker's error text as a space: a name or a reason from outside (a file name,
// a library, a database) printed so can neither move a terminal's cursor, clear its screen
// nor change its colours.
QString PrintableText(const QString& text);

}  // namespace kesto
