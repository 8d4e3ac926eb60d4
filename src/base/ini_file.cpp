#include "base/ini_file.h"

#include <QFile>
#include <QSaveFile>

#include <climits>

namespace kesto {
namespace {

bool SameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Removes a trailing comment: a ';' that follows white space.
QString StripComment(const QString& value) {
  for (qsizetype i = 1; i < value.size(); ++i) {
    if (value[i] == QLatin1Char(';') && value[i - 1].isSpace()) return value.left(i);
  }
  return value;
}

// The value of a "Key=Value" line, from the text after the '='. A value in double quotes
// is taken as it stands between them (this is how a value with a " ;" or with white space
// at its ends is written); otherwise white space and a trailing comment are removed.
QString ParseValue(const QString& raw) {
  const QString t = raw.trimmed();
  if (t.size() >= 2 && t.startsWith(QLatin1Char('"'))) {
    const qsizetype close = t.lastIndexOf(QLatin1Char('"'));
    const QString rest = t.mid(close + 1).trimmed();
    if (close > 0 && (rest.isEmpty() || rest.startsWith(QLatin1Char(';')))) return t.mid(1, close - 1);
  }
  return StripComment(t).trimmed();
}

// The text written for a value: quoted when it would not read back unchanged.
QString WrittenValue(const QString& value) {
  if (ParseValue(value) == value) return value;
  return QLatin1Char('"') + value + QLatin1Char('"');
}

}  // namespace

bool IniFile::load(const QString& path, QString* error) {
  sections_.clear();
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
  *this = fromText(text);
  return true;
}

IniFile IniFile::fromText(const QByteArray& text) {
  IniFile ini;
  Section* current = nullptr;
  QString all = QString::fromUtf8(text);
  if (all.startsWith(QChar(0xFEFF))) all.remove(0, 1);  // byte order mark of editors on Windows
  const QStringList lines = all.split(QLatin1Char('\n'));
  for (QString line : lines) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      const qsizetype close = line.indexOf(QLatin1Char(']'));
      if (close < 0) continue;
      const QString name = line.mid(1, close - 1).trimmed();
      current = ini.findSection(name);
      if (!current) {
        ini.sections_.push_back(Section{name, {}});
        current = &ini.sections_.back();
      }
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0 || !current) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = ParseValue(line.mid(eq + 1));
    bool replaced = false;
    for (Entry& e : current->entries) {
      if (SameName(e.key, key)) {  // a repeated key: the first one counts
        replaced = true;
        break;
      }
    }
    if (!replaced) current->entries.push_back(Entry{key, value});
  }
  return ini;
}

const IniFile::Section* IniFile::findSection(const QString& name) const {
  for (const Section& s : sections_)
    if (SameName(s.name, name)) return &s;
  return nullptr;
}

IniFile::Section* IniFile::findSection(const QString& name) {
  for (Section& s : sections_)
    if (SameName(s.name, name)) return &s;
  return nullptr;
}

bool IniFile::hasSection(const QString& section) const { return findSection(section) != nullptr; }

bool IniFile::contains(const QString& section, const QString& key) const {
  const Section* s = findSection(section);
  if (!s) return false;
  for (const Entry& e : s->entries)
    if (SameName(e.key, key)) return true;
  return false;
}

QString IniFile::value(const QString& section, const QString& key, const QString& fallback) const {
  const Section* s = findSection(section);
  if (!s) return fallback;
  for (const Entry& e : s->entries)
    if (SameName(e.key, key)) return e.value;
  return fallback;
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
    sections_.push_back(Section{section, {}});
    s = &sections_.back();
  }
  for (Entry& e : s->entries) {
    if (SameName(e.key, key)) {
      e.value = value;
      return;
    }
  }
  s->entries.push_back(Entry{key, value});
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
  QByteArray out;
  bool first = true;
  for (const Section& s : sections_) {
    if (!first) out += "\r\n";
    first = false;
    out += '[' + s.name.toUtf8() + "]\r\n";
    for (const Entry& e : s.entries) out += e.key.toUtf8() + '=' + WrittenValue(e.value).toUtf8() + "\r\n";
  }
  return out;
}

bool IniFile::save(const QString& path, QString* error) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  const QByteArray text = toText();
  // The flush is checked here: a write that fails only when the buffer goes to the disk
  // (a full disk) would otherwise pass unseen, and the cut file would replace the old one.
  if (file.write(text) != text.size() || !file.flush()) {
    if (error) *error = file.errorString();
    file.cancelWriting();
    return false;
  }
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace kesto
