#include "base/ini_file.h"

#include "base/whole_file.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <climits>

namespace kesto {
namespace {

// Names match without regard to case: the index holds them case-folded.
QString Folded(const QString& name) { return name.toCaseFolded(); }

// The system's 8-bit code page: the ANSI code page on Windows; Latin-1 elsewhere, where
// the system's own encoding is UTF-8 and every byte is a Latin-1 character.
QString DecodeEightBit(const QByteArray& bytes) {
#ifdef Q_OS_WIN
  return QStringDecoder(QStringConverter::System).decode(bytes);
#else
  return QString::fromLatin1(bytes);
#endif
}

QByteArray EncodeEightBit(const QString& text) {
#ifdef Q_OS_WIN
  return QStringEncoder(QStringConverter::System).encode(text);
#else
  return text.toLatin1();
#endif
}

// The text of a file: UTF-8 when it is valid UTF-8, else the 8-bit code page.
QString DecodeFile(const QByteArray& bytes, IniFile::Encoding* encoding) {
  QStringDecoder utf8(QStringConverter::Utf8);
  QString text = utf8.decode(bytes);
  *encoding = IniFile::Encoding::Utf8;
  if (utf8.hasError()) {
    text = DecodeEightBit(bytes);
    *encoding = IniFile::Encoding::EightBit;
  }
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);  // byte order mark of editors on Windows
  return text;
}

// Removes a trailing comment: a ';' that follows white space.
QString StripComment(const QString& value) {
  for (qsizetype i = 1; i < value.size(); ++i) {
    if (value[i] == QLatin1Char(';') && value[i - 1].isSpace()) return value.left(i);
  }
  return value;
}

// The value of a "Key=Value" line, from the text after the '='. A value in double quotes
// is taken as it stands between them (this is how a value with white space at its ends is
// written); otherwise it is the rest of the line without white space at its ends (and,
// where comments may follow values, without the comment).
QString ParseValue(const QString& raw, IniFile::Comments comments) {
  const bool trailing = comments == IniFile::Comments::AfterValuesToo;
  const QString t = raw.trimmed();
  if (t.size() >= 2 && t.startsWith(QLatin1Char('"'))) {
    const qsizetype close = t.lastIndexOf(QLatin1Char('"'));
    const QString rest = t.mid(close + 1).trimmed();
    if (close > 0 && (rest.isEmpty() || (trailing && rest.startsWith(QLatin1Char(';'))))) return t.mid(1, close - 1);
  }
  return trailing ? StripComment(t).trimmed() : t;
}

// The text written for a value: quoted when it would not read back unchanged, in either
// way of reading comments.
QString WrittenValue(const QString& value) {
  if (ParseValue(value, IniFile::Comments::WholeLines) == value &&
      ParseValue(value, IniFile::Comments::AfterValuesToo) == value)
    return value;
  return QLatin1Char('"') + value + QLatin1Char('"');
}

}  // namespace

bool IniFile::load(const QString& path, QString* error, Comments comments) {
  *this = IniFile();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  const QByteArray text = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    if (error) *error = file.errorString();
    return false;
  }
  *this = fromText(text, comments);
  return true;
}

IniFile IniFile::fromText(const QByteArray& text, Comments comments) {
  IniFile ini;
  const bool hashLines = comments == Comments::AfterValuesToo;
  Section* current = nullptr;
  QString all = DecodeFile(text, &ini.encoding_);
  if (text.startsWith("\xEF\xBB\xBF") && ini.encoding_ == Encoding::Utf8) ini.byteOrderMark_ = true;
  const qsizetype firstEnd = all.indexOf(QLatin1Char('\n'));
  if (firstEnd >= 0 && (firstEnd == 0 || all[firstEnd - 1] != QLatin1Char('\r'))) ini.lineEnd_ = QStringLiteral("\n");
  QStringList lines = all.split(QLatin1Char('\n'));
  ini.endsWithLineEnd_ = lines.last().isEmpty();
  if (ini.endsWithLineEnd_) lines.removeLast();
  ini.lines_.reserve(static_cast<std::size_t>(lines.size()));
  for (QString& rawLine : lines) {
    if (rawLine.endsWith(QLatin1Char('\r'))) rawLine.chop(1);
    const std::size_t at = ini.lines_.size();
    ini.lines_.push_back(rawLine);
    const QString line = rawLine.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || (hashLines && line.startsWith(QLatin1Char('#'))))
      continue;
    if (line.startsWith(QLatin1Char('['))) {
      const qsizetype close = line.indexOf(QLatin1Char(']'));
      if (close < 0) continue;
      current = &ini.sectionFor(line.mid(1, close - 1).trimmed(), at);  // a repeated section joins the first
      current->lastLine = at;
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0 || !current) continue;
    current->lastLine = at;
    const QString key = line.left(eq).trimmed();
    const QString folded = Folded(key);
    if (current->index.contains(folded)) continue;  // a repeated key: the first one counts
    current->index.insert(folded, current->entries.size());
    current->entries.push_back(Entry{key, ParseValue(line.mid(eq + 1), comments), at});
  }
  return ini;
}

bool IniFile::LooksLikeIniText(const QByteArray& bytes) {
  bool content = false;
  bool sectionOrKey = false;
  for (const QByteArray& raw : bytes.split('\n')) {
    for (const char c : raw) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t' && u != '\r' && u != '\f') || u == 0x7F) return false;
    }
    const QByteArray line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(';') || line.startsWith('#')) continue;
    content = true;
    if ((line.startsWith('[') && line.contains(']')) || line.indexOf('=') > 0) sectionOrKey = true;
  }
  return !content || sectionOrKey;
}

const IniFile::Section* IniFile::findSection(const QString& name) const {
  const auto it = sectionIndex_.constFind(Folded(name));
  return it == sectionIndex_.cend() ? nullptr : &sections_[*it];
}

IniFile::Section* IniFile::findSection(const QString& name) {
  const auto it = sectionIndex_.constFind(Folded(name));
  return it == sectionIndex_.cend() ? nullptr : &sections_[*it];
}

IniFile::Section& IniFile::sectionFor(const QString& name, std::size_t headerLine) {
  if (Section* s = findSection(name)) return *s;
  sectionIndex_.insert(Folded(name), sections_.size());
  sections_.push_back(Section{name, {}, {}, headerLine});
  return sections_.back();
}

void IniFile::insertLine(std::size_t at, const QString& text) {
  if (at >= lines_.size()) {
    at = lines_.size();
    endsWithLineEnd_ = true;  // a line added at the end ends the file with a line end
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), text);
  for (Section& s : sections_) {
    if (s.lastLine >= at) ++s.lastLine;
    for (Entry& e : s.entries)
      if (e.line >= at) ++e.line;
  }
}

const IniFile::Entry* IniFile::findEntry(const QString& section, const QString& key) const {
  const Section* s = findSection(section);
  if (!s) return nullptr;
  const auto it = s->index.constFind(Folded(key));
  return it == s->index.cend() ? nullptr : &s->entries[*it];
}

bool IniFile::hasSection(const QString& section) const { return findSection(section) != nullptr; }

bool IniFile::contains(const QString& section, const QString& key) const { return findEntry(section, key) != nullptr; }

QString IniFile::value(const QString& section, const QString& key, const QString& fallback) const {
  const Entry* e = findEntry(section, key);
  return e ? e->value : fallback;
}

std::optional<long long> IniFile::parseNumber(const QString& text) {
  QString t = text.trimmed();
  bool negative = false;
  if (t.startsWith(QLatin1Char('-'))) {
    negative = true;
    t = t.mid(1);
  } else if (t.startsWith(QLatin1Char('+'))) {
    t = t.mid(1);
  }
  int base = 10;
  if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    base = 16;
    t = t.mid(2);
  } else if (t.startsWith(QLatin1Char('$'))) {
    base = 16;
    t = t.mid(1);
  }
  if (t.isEmpty()) return std::nullopt;
  for (QChar c : t) {
    const bool ok = base == 16 ? (c.isDigit() || QStringLiteral("abcdefABCDEF").contains(c)) : c.isDigit();
    if (!ok || c.unicode() > 127) return std::nullopt;
  }
  bool ok = false;
  const qulonglong v = t.toULongLong(&ok, base);
  if (!ok || v > static_cast<qulonglong>(LLONG_MAX)) return std::nullopt;
  return negative ? -static_cast<long long>(v) : static_cast<long long>(v);
}

long long IniFile::intValue(const QString& section, const QString& key, long long fallback) const {
  if (!contains(section, key)) return fallback;
  return parseNumber(value(section, key)).value_or(fallback);
}

bool IniFile::boolValue(const QString& section, const QString& key, bool fallback) const {
  if (!contains(section, key)) return fallback;
  const auto n = parseNumber(value(section, key));
  return n ? *n != 0 : fallback;
}

void IniFile::setValue(const QString& section, const QString& key, const QString& value) {
  Section* s = findSection(section);
  if (!s) {
    // A new section at the end, after a blank line.
    if (!lines_.empty() && !lines_.back().trimmed().isEmpty()) insertLine(lines_.size(), QString());
    insertLine(lines_.size(), QLatin1Char('[') + section + QLatin1Char(']'));
    s = &sectionFor(section, lines_.size() - 1);
  }
  const QString folded = Folded(key);
  const auto it = s->index.constFind(folded);
  if (it != s->index.cend()) {
    Entry& e = s->entries[*it];
    if (e.value == value) return;  // the line stays as it was written
    e.value = value;
    // The key's own line: what stands before its '=' is kept, the value replaced.
    QString& line = lines_[e.line];
    line = line.left(line.indexOf(QLatin1Char('=')) + 1) + WrittenValue(value);
    return;
  }
  const std::size_t at = s->lastLine + 1;
  insertLine(at, key + QLatin1Char('=') + WrittenValue(value));
  s->lastLine = at;
  s->index.insert(folded, s->entries.size());
  s->entries.push_back(Entry{key, value, at});
}

void IniFile::setInt(const QString& section, const QString& key, long long value) {
  setValue(section, key, QString::number(value));
}

void IniFile::setBool(const QString& section, const QString& key, bool value) {
  setValue(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

QStringList IniFile::sections() const {
  QStringList out;
  for (const Section& s : sections_) out << s.name;
  return out;
}

QStringList IniFile::keys(const QString& section) const {
  QStringList out;
  if (const Section* s = findSection(section))
    for (const Entry& e : s->entries) out << e.key;
  return out;
}

QByteArray IniFile::toText() const {
  QString out;
  if (byteOrderMark_) out += QChar(0xFEFF);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (i + 1 < lines_.size() || endsWithLineEnd_) out += lineEnd_;
  }
  if (encoding_ == Encoding::EightBit) {
    // Written back as it was read, unless the code page cannot hold the text or the bytes
    // would pass for UTF-8 when read again.
    const QByteArray bytes = EncodeEightBit(out);
    Encoding readAs = Encoding::Utf8;
    if (DecodeFile(bytes, &readAs) == out) return bytes;
  }
  return out.toUtf8();
}

bool IniFile::save(const QString& path, QString* error) const {
  // Through a temporary file renamed over a regular file; a link is followed and stays.
  return WriteWholeFile(path, toText(), error);
}

}  // namespace kesto
