#pragma once
// Where a station keeps its settings file and its daily log folder, shared by the window
// program and kesto-cli.
//
// Portable layout: the program's folder can be written and is not an installed tree (a
// build folder, an unpacked archive, a folder on a Windows station): kesto-prog.ini and
// Log_Files lie beside the program, as they always have.
// Installed layout: the program's folder cannot be written, or it is the bin folder of an
// installed tree (a package, "cmake --install"), where even an administrator's run must not
// leave files: kesto-prog.ini goes to the user's configuration folder and Log_Files to the
// user's data folder (QStandardPaths), under one name for both programs, "kesto":
// ~/.config/kesto/kesto-prog.ini and ~/.local/share/kesto/Log_Files on Linux.
// --settings FILE and --log-dir DIR override either choice, relative to the current folder.

#include <QString>

namespace kesto {

inline constexpr const char* kStationSettingsName = "kesto-prog.ini";
inline constexpr const char* kStationLogFolderName = "Log_Files";
// The folder name of both programs in the per-user places.
inline constexpr const char* kStationFolderName = "kesto";

// What the choice depends on; ReadStationFolders fills it in on a real machine.
struct StationFolders {
  QString programFolder;             // the folder of the running executable
  QString settingsBeside;            // the settings file the program keeps beside itself
  bool programFolderWritable = false;
  bool installedTree = false;        // the program runs from an installed tree's bin folder
  QString configFolder;              // the user's configuration folder for the station
  QString dataFolder;                // the user's data folder for the station
};

struct StationPaths {
  QString settingsFile;
  QString logFolder;
  bool besideProgram = true;  // the portable layout was chosen
  // The daily log does not go beside the program and nobody named its folder: the first
  // line of each run's screen says where it goes.
  bool announceLogFolder = false;
};

// The choice itself. settingsOption and logDirOption are the command line's values (empty
// when not given), taken from currentFolder when relative.
StationPaths ChooseStationPaths(const StationFolders& folders, const QString& settingsOption,
                                const QString& logDirOption, const QString& currentFolder);

// The machine's facts for a program in programFolder whose settings file beside itself is
// settingsBeside. Probes whether the folder takes a new file (permissions alone do not say so
// on every platform) and asks QStandardPaths for the station's per-user folders.
StationFolders ReadStationFolders(const QString& programFolder, const QString& settingsBeside);

// The choice for the running program, with the per-user folder of the settings file made
// when it is chosen (the log folder is made by the first run).
StationPaths ResolveStationPaths(const QString& settingsBeside, const QString& settingsOption,
                                 const QString& logDirOption);

// True when a file can be made (and is removed again) in folder.
bool FolderTakesFiles(const QString& folder);

// Whether programFolder is the bin folder of an installed tree: the tree's shared data
// folder (share/kesto, relative to bin as installed) lies beside it.
bool IsInstalledTree(const QString& programFolder);

// The folder that holds the ready benches and sample images ("benches", "roms"): the
// installed tree's data folder, or the source folder of a build inside it; empty when
// neither is found.
QString SampleDataFolder(const QString& programFolder);

// The per-user folders of the station (AppConfigLocation and AppDataLocation under the
// station's name, whatever the running program's own name is).
QString StationConfigFolder();
QString StationDataFolder();

}  // namespace kesto
