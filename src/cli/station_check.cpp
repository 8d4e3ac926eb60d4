#include "cli/station_check.h"

#include "base/app_settings.h"
#include "base/event_wait.h"
#include "base/text.h"
#include "cli/cli_session.h"
#include "cli/records_command.h"
#include "cli/sample_command.h"
#include "cli/terminal_output.h"
#include "link/programmer_link.h"
#include "log/message_log.h"
#include "station/backend.h"
#include "station/silent_host.h"
#include "station/socket_life.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kesto::cli {
namespace {

// The window title's text of the version, and the word itself beside it.
QString VersionText(std::uint32_t v) { return QStringLiteral("%1 (0x%2)").arg(LibraryVersionText(v), Hex(v, 8)); }

// Identifies the chip of `slot` as the start of a run does, then powers the socket off and
// closes the port: "SNX1", "SNX2" or what failed.
QString Identify(ProgrammerLink& link, int slot) {
  ProgrammerTable& t = link.table();
  const ZB_HANDLE h = link.OpenByLocation(t.LocationId[slot]);
  if (h == 0) return QStringLiteral("ERROR! failed to open port.");
  t.PortHandle[slot] = h;
  QString result;
  if (!link.ConfigurePort(slot, static_cast<int>(kBaudIdentify)) ||
      link.bridge().ZB_SetLatencyTimer(h, kLatencyRunMs) != ZB_OK)
    result = QStringLiteral("ERROR! port settings failed.");
  else if (!link.SocketPowerOn(slot))
    result = QStringLiteral("ERROR! socket power-up failed.");
  else if (!link.EnterLoader(slot))
    result = QStringLiteral("ERROR! Prog_Loader activation failed.");
  else if (!link.SyncWithLoader(slot))
    result = QStringLiteral("ERROR! no answer from the chip's ROM loader.");
  else
    result = QString::fromLatin1(GenerationOf(t.ChipIsFirstGen[slot]).name);
  link.SocketPowerOff(slot);
  link.ClosePort(slot);
  return result;
}

}  // namespace

int RunStationCheck(const CliOptions& options, QIODevice& out, QIODevice& err) {
  // Descriptions, serial numbers and reasons come from devices, files and libraries: their
  // control characters are shown escaped, never handed to the terminal.
  auto print = [&out](const QString& line) {
    out.write((TerminalOutput::Printable(line) + QLatin1Char('\n')).toUtf8());
  };
  auto fail = [&err](const QString& line) {
    err.write((QStringLiteral("kesto-cli: ") + TerminalOutput::Printable(line) + QLatin1Char('\n')).toUtf8());
  };

  // The backend, chosen as for a run: --bench, --library, else the settings' [Bridge].
  const QString cwd = QDir::currentPath();
  const QString settingsPath =
      options.settings.isEmpty()
          ? QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(kSharedSettingsName))
          : QFileInfo(QDir(cwd), options.settings).absoluteFilePath();
  if (const std::optional<QString> problem = SettingsFileProblem(settingsPath)) {
    fail(*problem);
    return kExitNothingRan;
  }
  const AppSettings settings = AppSettings::Load(settingsPath);
  StationBackend backend = OpenStationBackend(settings, settingsPath, {options.bench, options.library}, cwd);
  if (!backend.reached()) {
    for (const QString& line : UnreachableLines(backend)) fail(line);
    return kExitNothingRan;
  }
  Bridge& bridge = *backend.bridge;

  if (bridge.isSimulated()) print(QStringLiteral("SIMULATED BENCH - no real box is used."));
  print(QStringLiteral("Backend: %1").arg(bridge.describe()));
  std::uint32_t version = 0;
  if (bridge.ZB_GetLibraryVersion(&version) == ZB_OK)
    print(QStringLiteral("Library version: %1").arg(VersionText(version)));
  else
    print(QStringLiteral("ERROR! ZBBRIX.dll library version could not be read."));

  // The link's window: nothing to show, events handled in the waits as the window does.
  SilentHost host;
  host.program = false;
  host.verify = false;
  QTemporaryDir scratch;  // the link's log writes no daily file here, but needs a folder
  MessageLog log(host, scratch.path());
  ProgrammerLink link(bridge, log);
  const int listed = link.WaitForDeviceList(kListWaitSeconds, 1);
  if (link.GarbledListCount() != 0)
    print(QStringLiteral("ERROR! The bridge library listed %1 devices - a garbled answer, taken as no device.")
              .arg(link.GarbledListCount()));
  print(QStringLiteral("Devices listed: %1").arg(listed));

  const QString kesto = QString::fromLatin1(kKestoDescription);
  ProgrammerTable& table = link.table();
  table.ClearForRun();
  table.ProgrammerCount = 0;
  for (int i = 0; i < listed && i < link.DeviceInfoCount(); ++i) {
    const bool box = link.GetDeviceType(i) == ZB_DEVICE_TYPE_KESTO && link.GetDeviceDescription(i) == kesto;
    QString role = QStringLiteral("not a programmer box");
    if (box && table.ProgrammerCount < kMaxProgrammers) {
      role = QStringLiteral("KESTO: %1").arg(table.ProgrammerCount);
      table.SerialNumber[static_cast<std::size_t>(table.ProgrammerCount)] = link.GetDeviceSerialNumber(i);
      table.LocationId[table.ProgrammerCount++] = link.GetDeviceLocation(i);
    } else if (box) {
      role = QStringLiteral("programmer box left out: all %1 slots taken").arg(kMaxProgrammers);
    }
    print(QStringLiteral("  %1  type %2  location %3  serial \"%4\"  description \"%5\"  -> %6")
              .arg(i, 2)
              .arg(link.GetDeviceType(i))
              .arg(Hex(link.GetDeviceLocation(i), 8), link.GetDeviceSerialNumber(i), link.GetDeviceDescription(i), role));
  }
  print(QStringLiteral("Programmer boxes: %1").arg(table.ProgrammerCount));

  // Each box's socket: its insertions in the station database (none made here) and its life.
  const RecordsConfig records =
      StationRecordsConfig(options.settings, options.logDir, options.records, QCoreApplication::applicationDirPath());
  if (records.enabled) {
    const bool anyRecords = QFileInfo::exists(records.databasePath);
    for (int slot = 0; slot < table.ProgrammerCount; ++slot) {
      const QString& serial = table.SerialNumber[static_cast<std::size_t>(slot)];
      QString socket = QStringLiteral("not counted (the box has no serial number)");
      if (!serial.isEmpty()) {
        QString reason;
        const std::optional<qint64> n =
            anyRecords ? ReadSocketInsertions(records.databasePath, serial, &reason) : std::optional<qint64>(0);
        socket = n ? SocketCountText(*n, settings.SocketLifeInsertions)
                   : QStringLiteral("count not read (%1)").arg(reason);
      }
      print(QStringLiteral("KESTO: %1 - box \"%2\" - %3").arg(slot).arg(serial, socket));
    }
  }

  bool allIdentified = true;
  if (options.identify) {
    for (int slot = 0; slot < table.ProgrammerCount; ++slot) {
      const QString chip = Identify(link, slot);
      allIdentified = allIdentified && !chip.startsWith(QLatin1String("ERROR!"));
      print(QStringLiteral("KESTO: %1 - location %2 - chip: %3").arg(slot).arg(Hex(table.LocationId[slot], 8), chip));
    }
  }
  if (table.ProgrammerCount == 0) return kExitNothingRan;
  // A box whose chip did not answer fails the check.
  return allIdentified ? kExitAllPassed : kExitBoxFailed;
}

}  // namespace kesto::cli
