#pragma once
// Serial numbers: a value of its own written into each chip of a run, never given out twice.
//
// What is written comes from the [Serial] section of the settings file (or the same keys as
// kesto-cli options): where in the chip's flash (Address, an index into the image buffer,
// hex; Size bytes) and either a counter (Start, Step, Last, Format le/be/dec/hex) or a list
// file (List, one value a line: "0x" hex bytes, or text padded with Fill).
//
// What was given out is kept in a journal beside the settings file: whole lines appended and
// flushed to the disk under the station's lock (the settings file's), so that several
// programs of one station share one sequence. A value is reserved ("R" line) before its chip
// is written; its outcome follows ("O" line: pass, fail, interrupted, unused). The state of
// every value is the fold of the file: a reservation without an outcome (a program killed in
// between, or still running) is never given out again and counts as interrupted; an unused
// value is given out again before any new one.
//
// Everything here works on values: no widget, no run; both front-ends and the run use it.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kesto {

class IniFile;
struct RomImage;

enum class SerialFormat { Le, Be, Dec, Hex };
enum class SerialOutcome { Reserved, Pass, Fail, Interrupted, Unused };
// "pass", "fail", "interrupted", "unused"; "reserved" for a reservation without outcome.
QString SerialOutcomeWord(SerialOutcome outcome);

// The largest Size of each counter format.
constexpr int kSerialMaxBinarySize = 8;   // le, be: a 64-bit number
constexpr int kSerialMaxDecimalSize = 20;  // 18446744073709551615
constexpr int kSerialMaxHexSize = 16;
// The image's bytes that tell its generation: no value may touch them.
constexpr int kSerialGenerationAreaFirst = 48;
constexpr int kSerialGenerationAreaLast = 63;
// At or below this share of a counter's range left, every start says so.
constexpr int kSerialLowPercent = 10;

// The [Serial] keys as written, by their names (Address, Size, Start, Step, Last, Format,
// List, Fill): the settings file's, with the command line's laid over them.
struct SerialSettings {
  QMap<QString, QString> keys;  // canonical key name -> text as written
  QString baseFolder;           // List is found from here when relative

  // Serial numbers are on when any of the keys is given (Address among them, or the
  // settings are refused).
  bool configured() const { return !keys.isEmpty(); }
  void set(const QString& key, const QString& text) { keys.insert(key, text); }

  static SerialSettings FromIni(const IniFile& ini, const QString& baseFolder);
  // The settings file's [Serial] keys, with `overrides` (the command line's, a relative List
  // from `overridesFolder`) laid over them.
  static SerialSettings Load(const QString& settingsPath, const QMap<QString, QString>& overrides = {},
                             const QString& overridesFolder = {});
  static const QStringList& KeyNames();
};

// One value: its text (as the records and the screen give it), the bytes that go into the
// chip, and for a counter its number.
struct SerialValue {
  std::optional<std::uint64_t> number;
  QString text;
  QByteArray bytes;
  int listLine = 0;  // a list's value: its line in the file (from 1)
};

// A configuration that holds: built by Make, which names every setting it refuses.
class SerialPlan {
 public:
  // `image` (loaded) is checked too when given: the field inside its blocks and off its
  // generation area. Refusals are whole sentences naming the setting ("Step=0: ...").
  static std::optional<SerialPlan> Make(const SerialSettings& settings, const RomImage* image, QStringList* refusals);

  int address() const { return address_; }
  int size() const { return size_; }
  bool isList() const { return list_.has_value(); }
  SerialFormat format() const { return format_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t step() const { return step_; }
  std::uint64_t last() const { return last_; }
  const QString& listPath() const { return listPath_; }
  // How many values the configuration holds (a counter's range saturates at 2^64 - 1).
  std::uint64_t total() const;
  // The counter's n-th value from Start; nothing beyond Last.
  std::optional<SerialValue> counterValue(std::uint64_t index) const;
  const std::vector<SerialValue>& listValues() const { return *list_; }
  // The journal's key of a value: its number for a counter, its text for a list.
  QString key(const SerialValue& value) const;
  // The value of this configuration whose text (as the records give it) is `text`; nothing
  // for a text no value of it has.
  std::optional<SerialValue> valueOfText(const QString& text) const;

  // The value's bytes put into `buffer` (the chip's byte order) at the field.
  void Place(const SerialValue& value, std::uint8_t* buffer) const;
  // The field read back from a chip as text; *blank when every byte is 0xFF.
  QString Decode(const QByteArray& field, bool* blank) const;
  // One line: what is written where ("Address=0x1F0 Size=4, counter 1..9999 step 1, le").
  QString Describe() const;

 private:
  int address_ = 0;
  int size_ = 0;
  SerialFormat format_ = SerialFormat::Le;
  std::uint64_t start_ = 0, step_ = 1, last_ = 0;
  std::optional<std::vector<SerialValue>> list_;
  QString listPath_;
  bool listHex_ = false;
  std::uint8_t fill_ = 0x00;
};

// What the station's records (its database and the spool) hold: the text of every value a
// box of theirs was given, in any outcome. A front-end that keeps records hands the run a
// way to read them (ProgrammingRun::setSerialRecords).
struct SerialRecords {
  bool ok = true;
  QString reason;    // why they cannot be read: a clause naming the file
  QString database;  // the station database's file
  struct Box {
    QString text;
    QString verdict;  // the records' word: "pass", "fail", ...
  };
  std::vector<Box> boxes;
};

// The journal file beside a settings file, and its lock (the settings file's).
class SerialJournal {
 public:
  SerialJournal(QString journalPath, QString lockedPath);
  // "<folder>/<settings base name>.serials" beside `settingsPath`.
  static QString PathFor(const QString& settingsPath);
  const QString& path() const { return path_; }

  struct Entry {
    QString key;
    QString text;
    std::optional<std::uint64_t> number;
    SerialOutcome state = SerialOutcome::Reserved;
    int reservations = 0;          // reservations since the value was last unused
    QStringList doubleGiven;       // the journal lines that gave it out while it was taken
  };
  struct Fold {
    std::vector<Entry> entries;            // in the order first given out
    std::map<QString, std::size_t> byKey;  // key -> index in entries
    qint64 lines = 0;
    qint64 brokenLines = 0;               // lines that cannot be read
    std::vector<int> brokenLineNumbers;   // their numbers (from 1)
    bool cutShort = false;                // the last line has no line end
  };
  // One line as read.
  struct Line {
    bool reservation = false;
    std::optional<SerialOutcome> outcome;  // an "O" line's
    int slot = 0;
    std::optional<std::uint64_t> number;
    QString text;
  };
  static std::optional<Line> ParseLine(QByteArray line);
  struct Status {
    std::uint64_t total = 0;
    std::uint64_t left = 0;
    std::optional<SerialValue> next;
    std::map<SerialOutcome, qint64> counts;
  };

  // Reads the file under the lock; false with the reason (a missing file is an empty journal).
  bool read(Fold* fold, QString* reason) const;
  // What `plan` has left after the journal; read under the lock.
  bool status(const SerialPlan& plan, Status* status, QString* reason) const;
  // Under the lock: fails with *left set when fewer than `readySlots.size()` values are left,
  // with *refusal (the whole red line) when the journal cannot be trusted (Refusal below,
  // against `records` when given); otherwise one value a slot, its reservation line on the
  // disk before it returns.
  bool reserve(const SerialPlan& plan, const std::vector<int>& readySlots, const SerialRecords* records,
               std::vector<SerialValue>* values, Status* after, QString* reason, QString* refusal = nullptr);
  struct Outcome {
    int slot = 0;
    SerialValue value;
    SerialOutcome outcome = SerialOutcome::Pass;
  };
  bool record(const SerialPlan& plan, const std::vector<Outcome>& outcomes, QString* reason);

  // The fold of a journal's text (tests, and read()).
  static Fold FoldText(const QByteArray& text);
  // The values of `plan` that the records hold and the journal does not hold as given out
  // (not there, or unused): their texts, in the records' order.
  static QStringList Disagreements(const SerialPlan& plan, const Fold& fold, const SerialRecords& records);
  // Why no value may be given out with this journal, as the red line that says so; empty
  // when they may: a line that cannot be read, the records not readable, or a value of
  // theirs the journal does not hold.
  QString refusal(const SerialPlan& plan, const Fold& fold, const SerialRecords* records) const;

  // Brings the journal and the records together, under the lock: the lines that cannot be
  // read go to "<journal>.unreadable"; every value the records hold that the journal does
  // not hold as given out gets its lines, with the records' outcome (pass when a box with it
  // passed, fail when one failed, interrupted otherwise), and a value passed in the records
  // that the journal gives another outcome gets "pass". The journal as it was is kept as
  // "<journal>.before-repair-<UTC time stamp>". *done gets a line per change.
  bool repair(const SerialPlan& plan, const SerialRecords& records, QStringList* done, QString* reason);
  // What `plan` has left after `fold`, and the values next in line (at most `want`).
  static Status Left(const SerialPlan& plan, const Fold& fold, std::size_t want, std::vector<SerialValue>* nextValues);

 private:
  QString path_;
  QString lockedPath_;
};

}  // namespace kesto
