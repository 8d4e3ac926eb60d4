#include "base/text.h"

#include <algorithm>

namespace kesto {

QString Separator(QChar c) { return QString(40, c); }

QString Hex(std::uint32_t value, int digits) {
  return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

QString ZeroPadded(long long value, int digits) {
  // Padding is done without the sign, so -5 with 3 digits gives "-005".
  const QString body = QString::number(value < 0 ? -value : value).rightJustified(digits, QLatin1Char('0'));
  return value < 0 ? QLatin1Char('-') + body : body;
}

QString SizeText(long long bytes) {
  if (bytes <= 1000) return QStringLiteral("%1 Bytes").arg(bytes);
  // The remainder needs its zeros: 65007 gives "65.007 kBytes", not "65.7".
  return QStringLiteral("%1.%2 kBytes").arg(bytes / 1000).arg(ZeroPadded(bytes % 1000, 3));
}

QString FileNameOnly(const QString& path) {
  // A missing separator gives -1, so the larger index is the last one present.
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return cut < 0 ? path : path.mid(cut + 1);
}

QString PrintableText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == u'\f') {
      out += QLatin1Char(' ');  // the system's own separator inside a worker's text
    } else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)) {
      out += QStringLiteral("\\x") + QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kesto
