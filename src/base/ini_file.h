#pragma once
// INI text files as the settings file and the bench description use them: "[Section]"
// headers and "Key=Value" lines; section and key names match without regard to case;
// a line starting with ';' or '#' is a comment, and so is the rest of a line from a ';'
// that follows white space. Values are taken as they stand (no escapes, no lists), so a
// Windows path with backslashes or commas comes back unchanged. A value in double quotes
// is taken as it stands between them; values that would not read back unchanged (white
// space at an end, a " ;" inside) are written that way. A leading byte order mark is
// skipped. Numbers: decimal, or hexadecimal behind "0x" or "$"; anything else yields the
// caller's default.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kesto {

class IniFile {
 public:
  IniFile() = default;

  // Reads a file. A missing or unreadable file gives an empty IniFile and false
  // (with the reason in *error when given).
  bool load(const QString& path, QString* error = nullptr);
  // Parses text (UTF-8).
  static IniFile fromText(const QByteArray& text);

  bool contains(const QString& section, const QString& key) const;
  QString value(const QString& section, const QString& key, const QString& fallback = {}) const;
  // Whole number, or fallback when missing or not a number.
  long long intValue(const QString& section, const QString& key, long long fallback) const;
  // Yes when the number is not 0; fallback when missing or not a number.
  bool boolValue(const QString& section, const QString& key, bool fallback) const;

  // Setting a value keeps the original spelling of an existing section or key.
  void setValue(const QString& section, const QString& key, const QString& value);
  void setInt(const QString& section, const QString& key, long long value);
  void setBool(const QString& section, const QString& key, bool value);  // "1" or "0"

  QStringList sections() const;                      // in file order
  QStringList keys(const QString& section) const;    // in file order
  bool hasSection(const QString& section) const;

  // The text as written: sections in order, "Key=Value" lines, CRLF line ends.
  QByteArray toText() const;
  // Writes the whole file so that an interruption leaves the old or the new content,
  // never a half-written file. False with the reason in *error when it cannot.
  bool save(const QString& path, QString* error = nullptr) const;

  // Parses a number as this format reads it ("0x10", "$10", "-5", " 12 ").
  static std::optional<long long> parseNumber(const QString& text);

 private:
  struct Entry {
    QString key;
    QString value;
  };
  struct Section {
    QString name;
    std::vector<Entry> entries;
  };
  const Section* findSection(const QString& name) const;
  Section* findSection(const QString& name);
  std::vector<Section> sections_;
};

}  // namespace kesto
