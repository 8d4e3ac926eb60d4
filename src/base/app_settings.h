#pragma once
// The settings file of the window program: an INI file beside the executable, named like
// it with ".ini". Read once when the window is created, written when it closes; the yield
// counters in it are shared with kesto-cli and saved at the end of every run (YieldFile).
// Every write holds the lock beside the file ("<file>.lock").
// Sections and keys match without regard to case; numbers may be written as "0x"/"$" hex;
// anything missing or unreadable yields the default below.

#include "base/latency_timer.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace kesto {

struct AppSettings {
  int Top = 0, Left = 0;                  // [Window]; both 0: the window is centred
  bool Prog = true, Veri = true, Auto = false;  // [Settings] option boxes
  int PassCount = 0, FailCount = 0;       // [Settings] yield counters
  QString File;                           // [Settings] full path of the ROM image file
  QString BridgeLibrary = QStringLiteral("zbbrix");  // [Bridge] Library
  QString BridgeBench;                    // [Bridge] Bench: simulated bench description
  bool BenchView = true;                  // [Bench] View: 0 leaves the simulated bench's view closed (read only)
  // [Records] (read only): Enabled=0 keeps no station database; Database names its file
  // (relative to the settings file's folder); Station names the station in the records.
  bool RecordsEnabled = true;
  QString RecordsDatabase;
  QString RecordsStation;
  // [Records] LineDatabase (read only): the line database's libpq connection string; empty: none.
  QString RecordsLineDatabase;
  QString TestCode = QStringLiteral("KWZPLMOR");     // [Settings] TestCode
  // [Settings] LatencyTimer: the bridge's latency timer of a run's ports, 1 to 255 ms. Read
  // only: Save leaves the line as the operator wrote it. A value out of range or not a
  // number gives the default, and LatencyTimerRefused keeps the text for the red start-up
  // line (LatencyTimerRefusedText); nothing when the value was taken or is missing.
  int LatencyTimer = kLatencyTimerDefaultMs;
  std::optional<QString> LatencyTimerRefused;
  // [Settings] FastVerify: 1 raises the boxes to the verify speed (3 000 000 baud) between
  // the write and the verify of a run, as a verify-only run starts; 0 (the default, and what
  // a value that is not a number gives) keeps the write's speed for the verify. Read only,
  // as LatencyTimer: the file keeps the line as the operator wrote it.
  bool FastVerify = false;
  // [Settings] IndependentBoxes: 1 lets each box run on its own, started by its own PROGRAM
  // button (the watch of the buttons arms it; START starts every idle box); 0 (the default,
  // and what a value that is not a number gives) runs every box together. Read only, as
  // FastVerify.
  bool IndependentBoxes = false;
  // [Sockets] LifeInsertions: the insertions a box's socket is expected to last; 0 (the
  // default, also when missing): no life set (the insertions are counted anyway). Read only,
  // as LatencyTimer. A value that is not a whole number from 0 to INT_MAX gives 0, and
  // SocketLifeRefused keeps the text for the red start-up line (SocketLifeRefusedText).
  int SocketLifeInsertions = 0;
  std::optional<QString> SocketLifeRefused;
  // The yield counters whose text is not a count ("123abc", "12.5", "-5", "12 ; note"), as
  // "PassCount=123abc": such a counter reads as 0 and goes on from there; the save that
  // replaces it first keeps the file's text in a copy beside it (YieldFile::Saved::keptIn).
  QStringList CountersRefused;

  // Reads the file; a missing or unreadable file gives the defaults. A number outside the
  // 32-bit signed range counts as unreadable, except for the yield counters, which are
  // kept within 0 .. INT_MAX (a counter beyond it stays at its limit).
  static AppSettings Load(const QString& path);

  // Whether Save writes the yield counters or leaves the file's own (saved by YieldFile).
  enum class Counters { Write, Keep };
  // Writes every value (Window Top, Left; Settings PassCount, FailCount, Prog, Veri, Auto,
  // File, TestCode; Bridge Library, Bench) into the file's own lines: every other line of an
  // existing file (comments, blank lines, unknown sections and keys, lines that are neither)
  // stays in place. The edited text replaces the file as a whole, so an interruption never
  // leaves half of it behind. A file that cannot be read or is not a settings file is not
  // written over. False with "Unable to write to <path> (<reason>)" in *error when it cannot.
  bool Save(const QString& path, QString* error = nullptr, Counters counters = Counters::Write) const;
};

// The yield counters of one program in the shared settings file. What this program counted
// since it last read or wrote the file is added to what the file holds now, so programs
// that share the file never erase each other's counts.
class YieldFile {
 public:
  // `pass`/`fail`: the counters as this program read them from the file.
  YieldFile(QString path, int pass, int fail) : path_(std::move(path)), savedPass_(pass), savedFail_(fail) {}
  const QString& path() const { return path_; }

  struct Saved {
    bool ok = false;
    int PassCount = 0, FailCount = 0;  // what the file holds now (this program's counts on failure)
    bool saturated = false;            // a counter reached INT_MAX and counts no further
    QString error;                     // "Unable to write to <path> (<reason>)"
    QStringList unreadable;            // counters whose text was not a count ("PassCount=12.5"), now replaced
    QString keptIn;                    // the copy of the file that keeps their text
  };
  // Adds pass - (last saved) and fail - (last saved) to the file's counters, under the lock.
  // `first`, when given, is called once the lock is held, before the counters are written
  // (also when there is nothing to add): what it writes holds everything the counters will;
  // it is not called when the lock cannot be had.
  Saved save(int pass, int fail, const std::function<void()>& first = {});
  // Writes both counters as zero (the Reset button), under the lock.
  Saved reset();

 private:
  Saved write(long long addPass, long long addFail, bool zero, const std::function<void()>& first = {});
  QString path_;
  int savedPass_, savedFail_;
};

// Why the file at `path` must not be taken as a settings file (binary bytes, or no line
// that looks like a section or a key); nothing for a settings file, a missing file or one
// that cannot be read (those are said where they matter).
std::optional<QString> SettingsFileProblem(const QString& path);

// [Sockets] LifeInsertions as an operator writes it ("10000", " 5000 ", "0x2710"): the
// insertions when it is a whole number from 0 to INT_MAX, else nothing.
std::optional<int> ParseSocketLife(const QString& text);
// The red start-up line for a LifeInsertions value that is refused (`value` as the file has it).
QString SocketLifeRefusedText(const QString& value);

// The red line for a counter of AppSettings::CountersRefused.
QString CounterRefusedText(const QString& keyAndText);

// The settings file of an executable: same folder, same base name, ".ini"
// ("C:/kesto/x.exe" -> "C:/kesto/x.ini", "/opt/kesto/kesto-prog" -> "/opt/kesto/kesto-prog.ini").
QString SettingsPathFor(const QString& executablePath);

}  // namespace kesto
