// The settings file reader on arbitrary file bytes: IniFile and AppSettings::Load never fail
// on what they read, and what they read is written back so that it reads the same again
// (the settings file keeps every value and every other key from one use to the next).

#include "fuzz_support.h"

#include "base/app_settings.h"
#include "base/ini_file.h"

#include <QFile>
#include <QTemporaryDir>

using namespace kesto;

namespace {

struct Env {
  QTemporaryDir dir{fuzz::ScratchTemplate()};
  QString path = dir.filePath(QStringLiteral("kesto-prog.ini"));
  QString again = dir.filePath(QStringLiteral("again.ini"));
};

bool SameSettings(const AppSettings& a, const AppSettings& b) {
  return a.Top == b.Top && a.Left == b.Left && a.Prog == b.Prog && a.Veri == b.Veri && a.Auto == b.Auto &&
         a.PassCount == b.PassCount && a.FailCount == b.FailCount && a.File == b.File &&
         a.BridgeLibrary == b.BridgeLibrary && a.BridgeBench == b.BridgeBench && a.TestCode == b.TestCode;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::InitApplication(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env env;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  // The INI text: every section and key read back from the text written.
  const IniFile ini = IniFile::fromText(bytes);
  const IniFile back = IniFile::fromText(ini.toText());
  for (const QString& section : ini.sections()) {
    for (const QString& key : ini.keys(section)) {
      fuzz::Require(back.contains(section, key), "a key lost when written back");
      fuzz::Require(back.value(section, key) == ini.value(section, key), "a value changed when written back");
    }
  }

  // The settings file as the window reads it at start and writes it at close.
  {
    QFile f(env.path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    f.write(bytes);
  }
  const AppSettings read = AppSettings::Load(env.path);
  QFile::remove(env.again);
  if (!read.Save(env.again)) return 0;
  fuzz::Require(SameSettings(AppSettings::Load(env.again), read), "settings do not read back as written");
  return 0;
}
