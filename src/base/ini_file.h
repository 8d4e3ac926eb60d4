#pragma once
// INI text files as the settings file and the bench description use them: "[Section]"
// headers and "Key=Value" lines; section and key names match without regard to case; a
// line starting with ';' is a comment. A value runs to the end of its line: "v1 ;old" is
// one value, as the settings file has no comments after a value (the bench description
// allows them: a ';' that follows white space, and '#' lines). Values are taken as they
// stand (no escapes, no lists), so a Windows path with backslashes or commas comes back
// unchanged; a value in double quotes is taken as it stands between them, and values that
// would not read back unchanged (white space at an end) are written that way. A leading
// byte order mark is skipped (and written back). A file that is not valid UTF-8 is read in
// the system's 8-bit code page (Latin-1 where the system has none) and written back in it.
// Reading is linear in the size of the file. Numbers: decimal, or hexadecimal behind "0x"
// or "$"; anything else yields the caller's default.
//
// The file is edited, as the profile files this format comes from are: every line is kept
// as it was read, in order (comments, blank lines, unknown sections and keys, lines that
// are neither), and setting a value changes only the line of its key (a new key goes after
// the last line of its section, a new section at the end). Lines end as the file's first
// line ends (CRLF for a new file).

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <vector>

namespace kesto {

class IniFile {
 public:
  // Where comments may stand.
  enum class Comments {
    WholeLines,     // only a line starting with ';' (the settings file)
    AfterValuesToo  // also '#' lines and the rest of a line from a ';' after white space
  };
  // How the text is stored in the file.
  enum class Encoding { Utf8, EightBit };

  IniFile() = default;

  // Reads a file. A missing or unreadable file gives an empty IniFile and false
  // (with the reason in *error when given).
  bool load(const QString& path, QString* error = nullptr, Comments comments = Comments::WholeLines);
  // Parses the text of a file: UTF-8, or the 8-bit code page when it is not valid UTF-8.
  static IniFile fromText(const QByteArray& text, Comments comments = Comments::WholeLines);

  // The encoding the file was read in, and that toText() and save() write.
  Encoding encoding() const { return encoding_; }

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

  // The text as written: the lines read, with the values set, in the encoding read. Text
  // that the 8-bit code page cannot hold, or that would be read back as UTF-8, is written in
  // UTF-8 instead.
  QByteArray toText() const;
  // Writes the whole file so that an interruption leaves the old or the new content,
  // never a half-written file. False with the reason in *error when it cannot.
  bool save(const QString& path, QString* error = nullptr) const;

  // Parses a number as this format reads it ("0x10", "$10", "-5", " 12 ").
  static std::optional<long long> parseNumber(const QString& text);

  // Whether bytes can be the text of an INI file: no control byte but tab, line ends and
  // form feed (a ROM image or another binary file has them), and, unless it holds nothing
  // but blank and comment lines, at least one "[Section]" or "Key=Value" line.
  static bool LooksLikeIniText(const QByteArray& bytes);

 private:
  struct Entry {
    QString key;
    QString value;
    std::size_t line;  // its line in lines_
  };
  struct Section {
    QString name;
    std::vector<Entry> entries;
    QHash<QString, std::size_t> index;  // case-folded key -> entry
    std::size_t lastLine;               // its last header or key line in lines_: new keys follow it
  };
  // Puts `text` in as line `at`; the lines from there on move down by one.
  void insertLine(std::size_t at, const QString& text);
  const Section* findSection(const QString& name) const;
  Section* findSection(const QString& name);
  Section& sectionFor(const QString& name, std::size_t headerLine);  // found, or added with its header line
  const Entry* findEntry(const QString& section, const QString& key) const;
  std::vector<Section> sections_;
  QHash<QString, std::size_t> sectionIndex_;  // case-folded name -> section
  Encoding encoding_ = Encoding::Utf8;
  std::vector<QString> lines_;                // every line of the file, without its line end
  QString lineEnd_ = QStringLiteral("\r\n");
  bool endsWithLineEnd_ = true;               // the last line has a line end
  bool byteOrderMark_ = false;
};

}  // namespace kesto
