// Entry point of the headless front-end, kesto-cli: the window program's run on a terminal,
// for production lines that script their stations. "kesto-cli --help" lists the options.

#include "base/native_names.h"
#include "cli/audit_command.h"
#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/job_command.h"
#include "cli/records_command.h"
#include "cli/report_command.h"
#include "cli/serial_command.h"
#include "cli/socket_command.h"
#include "cli/station_check.h"
#include "cli/terminal_output.h"

#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // Output piped into a program that has stopped reading ("| head") must not end a run
  // half-way with its ports open: the lost lines are simply not shown.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kesto-cli"));
  QCoreApplication::setApplicationVersion(QStringLiteral(KESTO_VERSION_TEXT));

  QFile out;
  QFile err;
  out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
  err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);

#ifndef Q_OS_WIN
  // Windows passes arguments as UTF-16 text; elsewhere they are bytes, and a file name that
  // is not valid UTF-8 opens only by those bytes.
  for (int i = 1; i < argc; ++i) kesto::RememberNativeArgument(QByteArray(argv[i]));
#endif
  QStringList arguments = QCoreApplication::arguments();
  arguments.removeFirst();
  if (!arguments.isEmpty() && arguments.first() == QLatin1String("records"))
    return kesto::cli::RunRecordsCommand(arguments, out, err);
  if (!arguments.isEmpty() && arguments.first() == QLatin1String("serial"))
    return kesto::cli::RunSerialCommand(arguments, out, err);
  if (!arguments.isEmpty() && arguments.first() == QLatin1String("socket"))
    return kesto::cli::RunSocketCommand(arguments, out, err);
  if (!arguments.isEmpty() && arguments.first() == QLatin1String("audit"))
    return kesto::cli::RunAuditCommand(arguments, out, err);
  if (!arguments.isEmpty() && arguments.first() == QLatin1String("report"))
    return kesto::cli::RunReportCommand(arguments.mid(1), out, err);
  const kesto::cli::ParsedCommandLine parsed = kesto::cli::ParseCommandLine(arguments);
  if (!parsed.error.isEmpty()) {
    err.write(("kesto-cli: " + kesto::cli::TerminalOutput::Printable(parsed.error) + "\nTry \"kesto-cli --help\".\n").toUtf8());
    return kesto::cli::kExitNothingRan;
  }
  switch (parsed.options.action) {
    case kesto::cli::CliOptions::Action::Help:
      out.write(kesto::cli::HelpText().toUtf8());
      return 0;
    case kesto::cli::CliOptions::Action::Version:
      out.write(QStringLiteral("kesto-cli %1\n").arg(QCoreApplication::applicationVersion()).toUtf8());
      return 0;
    case kesto::cli::CliOptions::Action::List:
      return kesto::cli::RunStationCheck(parsed.options, out, err);
    case kesto::cli::CliOptions::Action::JobCreate:
    case kesto::cli::CliOptions::Action::JobShow:
      return kesto::cli::RunJobCommand(parsed.options, out, err);
    case kesto::cli::CliOptions::Action::Run: break;
  }

  using kesto::cli::TerminalOutput;
  // "--json -": the JSON lines take standard output, and what a person reads goes to
  // standard error, live area and colours as that stream allows.
  const bool jsonToStdout = parsed.options.jsonToStdout();
  TerminalOutput::ColourChoice colour = TerminalOutput::ColourChoice::Auto;
  if (parsed.options.colour == kesto::cli::CliOptions::Colour::Always) colour = TerminalOutput::ColourChoice::Always;
  if (parsed.options.colour == kesto::cli::CliOptions::Colour::Never) colour = TerminalOutput::ColourChoice::Never;
  const TerminalOutput::Mode mode =
      TerminalOutput::WithColourChoice(TerminalOutput::Detect(jsonToStdout ? stderr : stdout), colour);
  kesto::cli::CliSession session(parsed.options, jsonToStdout ? err : out, err, mode, &out,
                                 jsonToStdout ? &TerminalOutput::StderrSize : &TerminalOutput::StdoutSize);
  return session.exec();
}
