#include "cli/cli_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>

namespace kesto::cli {

ParsedCommandLine ParseCommandLine(const QStringList& arguments) {
  ParsedCommandLine out;
  CliOptions& o = out.options;

  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
  const QCommandLineOption version(QStringLiteral("version"), QString());
  const QCommandLineOption program(QStringLiteral("program"), QString());
  const QCommandLineOption verify(QStringLiteral("verify"), QString());
  const QCommandLineOption bench(QStringLiteral("bench"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption library(QStringLiteral("library"), QString(), QStringLiteral("NAME"));
  const QCommandLineOption watch(QStringLiteral("watch"), QString());
  const QCommandLineOption json(QStringLiteral("json"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption logDir(QStringLiteral("log-dir"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption settings(QStringLiteral("settings"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption expectBoxes(QStringLiteral("expect-boxes"), QString(), QStringLiteral("N"));
  const QCommandLineOption imageSha256(QStringLiteral("image-sha256"), QString(), QStringLiteral("HEX"));
  const QCommandLineOption operatorName(QStringLiteral("operator"), QString(), QStringLiteral("NAME"));
  const QCommandLineOption workOrder(QStringLiteral("work-order"), QString(), QStringLiteral("ID"));
  parser.addOptions({help, version, program, verify, bench, library, watch, json, logDir, settings, expectBoxes,
                     imageSha256, operatorName, workOrder});

  // QCommandLineParser takes the first argument as the program's name.
  if (!parser.parse(QStringList{QStringLiteral("kesto-cli")} + arguments)) {
    out.error = parser.errorText();
    return out;
  }
  if (parser.isSet(help)) {
    o.action = CliOptions::Action::Help;
    return out;
  }
  if (parser.isSet(version)) {
    o.action = CliOptions::Action::Version;
    return out;
  }

  const QStringList positional = parser.positionalArguments();
  if (positional.isEmpty()) {
    out.error = QStringLiteral("No command given: use \"kesto-cli run IMAGE\".");
    return out;
  }
  if (positional.first() != QLatin1String("run")) {
    out.error = QStringLiteral("Unknown command \"%1\": the command is \"run\".").arg(positional.first());
    return out;
  }
  if (positional.size() < 2 || positional.at(1).isEmpty()) {
    out.error = QStringLiteral("No ROM image given: use \"kesto-cli run IMAGE\".");
    return out;
  }
  if (positional.size() > 2) {
    out.error = QStringLiteral("Unexpected argument \"%1\": one ROM image per run.").arg(positional.at(2));
    return out;
  }
  o.image = positional.at(1);

  // A value option given twice would silently lose one of the values.
  for (const QCommandLineOption* option :
       {&bench, &library, &json, &logDir, &settings, &expectBoxes, &imageSha256, &operatorName, &workOrder}) {
    if (parser.values(*option).size() > 1) {
      out.error = QStringLiteral("Option --%1 is given more than once.").arg(option->names().constFirst());
      return out;
    }
    if (parser.isSet(*option) && parser.value(*option).trimmed().isEmpty()) {
      out.error = QStringLiteral("Option --%1 needs a value.").arg(option->names().constFirst());
      return out;
    }
    // An option given without its value takes the next option as its value: "--json
    // --program" would write to a file named "--program".
    if (parser.isSet(*option) && parser.value(*option).startsWith(QLatin1String("--"))) {
      out.error = QStringLiteral("Option --%1 needs a value, not the option \"%2\".")
                      .arg(option->names().constFirst(), parser.value(*option));
      return out;
    }
  }
  if (parser.isSet(expectBoxes)) {
    bool ok = false;
    const int n = parser.value(expectBoxes).trimmed().toInt(&ok);
    if (!ok || n < 1 || n > kMaxBoxes) {
      out.error = QStringLiteral("Option --expect-boxes takes a number of boxes from 1 to %1, not \"%2\".")
                      .arg(kMaxBoxes)
                      .arg(parser.value(expectBoxes));
      return out;
    }
    o.expectBoxes = n;
  }
  if (parser.isSet(imageSha256)) {
    static const QRegularExpression sha256Hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    const QString hex = parser.value(imageSha256).trimmed();
    if (!sha256Hex.match(hex).hasMatch()) {
      out.error = QStringLiteral("Option --image-sha256 takes 64 hexadecimal digits, not \"%1\".").arg(parser.value(imageSha256));
      return out;
    }
    o.imageSha256 = hex.toLower();
  }
  if (parser.isSet(bench) && parser.isSet(library)) {
    out.error = QStringLiteral("Options --bench and --library exclude each other: the boxes are either simulated or real.");
    return out;
  }

  o.program = parser.isSet(program);
  o.verify = parser.isSet(verify);
  o.watch = parser.isSet(watch);
  o.bench = parser.value(bench);
  o.library = parser.value(library);
  o.json = parser.value(json);
  o.logDir = parser.value(logDir);
  o.settings = parser.value(settings);
  o.operatorName = parser.value(operatorName);
  o.workOrder = parser.value(workOrder);
  return out;
}

QString HelpText() {
  return QStringLiteral(
      "Usage: kesto-cli run IMAGE [options]\n"
      "       kesto-cli --help | --version\n"
      "\n"
      "Programs and/or verifies the ROM image IMAGE (.rom) on every KESTO-1 box found, with\n"
      "the same steps, messages, daily log file and yield counters as the window program.\n"
      "\n"
      "Options:\n"
      "  --program         write the image (with neither --program nor --verify: both)\n"
      "  --verify          read the flash back and compare it with the image\n"
      "  --bench FILE      use the simulated bench described in FILE\n"
      "  --library NAME    use this bridge library (name or path); default: the settings'\n"
      "                    [Bridge] Library, else \"zbbrix\"\n"
      "  --watch           start a run whenever a box's PROGRAM button is pressed, until\n"
      "                    interrupted with Ctrl-C\n"
      "  --json FILE       append one JSON line per box and run to FILE\n"
      "  --log-dir DIR     folder of the daily log files (default: Log_Files beside the\n"
      "                    program)\n"
      "  --settings FILE   settings file with the yield counters (default: the window\n"
      "                    program's kesto-prog.ini beside this program)\n"
      "  --expect-boxes N  exactly N boxes must be found; fewer or more is a failure\n"
      "  --image-sha256 HEX  refuse the image unless the SHA-256 of the bytes loaded for\n"
      "                    programming is HEX (64 hexadecimal digits)\n"
      "  --operator NAME   the operator, written into every JSON line\n"
      "  --work-order ID   the work order, written into every JSON line\n"
      "  -h, --help        this text\n"
      "  --version         the program's version\n"
      "\n"
      "Exit status:\n"
      "  0    every box found passed, and every record (yield counters, daily log,\n"
      "       --json file) was written\n"
      "  1    a box found did not pass, a box was left out (more than ten), fewer or more\n"
      "       boxes than --expect-boxes were found, or a record could not be written\n"
      "  2    nothing could run: bad option, image not loaded (missing, not a regular\n"
      "       file, too large, empty, not the --image-sha256 one), no box, generation\n"
      "       mismatch, bridge library or bench file not usable\n"
      "  130  interrupted (Ctrl-C): workers stopped, sockets powered off, ports closed\n"
      "  129, 131, 143  the same for SIGHUP, SIGQUIT, SIGTERM (128 + the signal)\n");
}

}  // namespace kesto::cli
