#pragma once
// The station file: how the plant has set up this station, read by both programs and never
// written by either. It lies where the station's operators cannot write: /etc/kesto/station.ini
// on Linux and other Unix, station.ini in the program's folder on Windows (whose rights the
// plant sets). Only when no file is at that place may the environment variable
// KESTO_STATION_FILE name one elsewhere, so the environment can put a station into operator
// mode but never take it out of it.
//
//   [Station]
//   Mode=operator          (or engineer)
//   JobFolder=/srv/jobs    (the station's jobs; relative: from the station file's folder)
//
// read as the settings file is (base/ini_file.h: comments are whole lines).
//
// Engineer mode (no file, or Mode=engineer): the programs behave as they always have.
// Operator mode: only the jobs (.kjob) of the job folder can be opened or run, and nothing a
// job fixes can be changed. A file that is there but cannot be read, or whose Mode is neither
// word, puts the station in operator mode with no job folder (nothing can be opened) and a
// red line that names the file and what is wrong with it.

#include <QString>

#include <optional>

namespace kesto {

inline constexpr const char* kStationFileEnvironment = "KESTO_STATION_FILE";
inline constexpr const char* kStationFileName = "station.ini";
inline constexpr const char* kStationSection = "Station";

enum class StationMode { Engineer, Operator };

struct StationFile {
  StationMode mode = StationMode::Engineer;
  QString file;       // the station file read, absolute; empty: none
  QString jobFolder;  // the job folder, absolute; empty: none (operator mode opens nothing)
  // What is wrong with a file that cannot be used as it stands ("station file \"...\" ..."),
  // for the red line of each front-end; empty when nothing is.
  QString problem;

  bool operatorMode() const { return mode == StationMode::Operator; }
};

// The place of the station file on this system.
QString SystemStationFilePath();
// Tests only: the system place replaced by `path`; nullopt gives the system's own back.
void SetSystemStationFilePathForTests(std::optional<QString> path);

// The choice: a file at `systemPath` wins (also one that cannot be read); else the file
// `environmentValue` names (empty: none named; relative: from the current folder); else none.
StationFile ChooseStationFile(const QString& systemPath, const QString& environmentValue);
// The running program's: the system place, and KESTO_STATION_FILE.
StationFile ReadStationFile();

// Operator mode: why `file` may not be opened or run, as the end of a sentence that begins
// "operator mode: "; empty when it may (engineer mode: always). A file may be opened when it
// is a job file (.kjob) whose real place (links and ".." resolved) is inside the job folder's.
QString OperatorOpenRefusal(const StationFile& station, const QString& file);

// The window's title part and the words for a station in operator mode.
inline constexpr const char* kOperatorModeWords = "operator mode";

}  // namespace kesto
