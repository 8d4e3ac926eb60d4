#pragma once
// The command line of the headless front-end:
//
//   kesto-cli run IMAGE [--program] [--verify] [--bench FILE | --library NAME] [--watch]
//                       [--json FILE] [--log-dir DIR] [--settings FILE]
//   kesto-cli --help | --version

#include <QString>
#include <QStringList>

namespace kesto::cli {

// Exit statuses of the program.
constexpr int kExitAllPassed = 0;   // every box found passed
constexpr int kExitBoxFailed = 1;   // a box failed (or its result could not be recorded)
constexpr int kExitNothingRan = 2;  // bad option, image not loaded, no box, generation mismatch, no library
constexpr int kExitInterrupted = 130;  // Ctrl-C

struct CliOptions {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;

  QString image;         // IMAGE as given
  bool program = false;  // neither given: both phases
  bool verify = false;
  QString bench;         // --bench FILE
  QString library;       // --library NAME
  bool watch = false;
  QString json;          // --json FILE
  QString logDir;        // --log-dir DIR
  QString settings;      // --settings FILE

  bool programPhase() const { return program || !verify; }
  bool verifyPhase() const { return verify || !program; }
};

struct ParsedCommandLine {
  CliOptions options;
  QString error;  // empty when the command line is usable
};

// `arguments` without the program name.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

// The text of --help.
QString HelpText();

}  // namespace kesto::cli
