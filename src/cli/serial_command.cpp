/*
 * Reports how the station's serial numbers stand, or compares the journal of given-out numbers
 * with the boxes on record. Both actions first settle the options, the station's paths, the serial
 * settings and the plan made from them, then read the journal into a fold. Status prints from the
 * fold and stops there. Check also reads the recorded serials, may repair the journal and read it
 * again, and then looks for differences in both directions. The exit code of a check depends on
 * whether a difference was found.
 */
#include "cli/serial_command.h"

#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/records_command.h"
#include "cli/terminal_output.h"

#include "base/station_paths.h"
#include "records/recorded_serials.h"
#include "records/recorder.h"
#include "run/serial_numbers.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <map>
#include <set>

namespace kesto::cli {
namespace {

void Say(QIODevice& device, const QString& text) { device.write((text + QLatin1Char('\n')).toUtf8()); }

// Returns the exit status as well, so that a caller can report and leave in one statement.
int Fail(QIODevice& err, const QString& text) {
  Say(err, QStringLiteral("kesto-cli: ") + TerminalOutput::Printable(text));
  return kExitNothingRan;
}

// Counts each entry once by its state; a state that no entry has reads as 0, because the map
// creates it on access. Reserved values are shown inside the interrupted ones: 5 passed, 2
// interrupted and 1 reserved give "pass 5, fail 0, interrupted 3 (of them 1 without an outcome),
// unused 0".
QString Counts(const SerialJournal::Fold& fold) {
  std::map<SerialOutcome, qint64> n;
  for (const SerialJournal::Entry& e : fold.entries) ++n[e.state];
  return QStringLiteral("pass %1, fail %2, interrupted %3 (of them %4 without an outcome), unused %5")
      .arg(n[SerialOutcome::Pass])
      .arg(n[SerialOutcome::Fail])
      .arg(n[SerialOutcome::Interrupted] + n[SerialOutcome::Reserved])
      .arg(n[SerialOutcome::Reserved])
      .arg(n[SerialOutcome::Unused]);
}

}  // namespace

// The journal belongs to the settings file and the records to the database, so --settings can
// change both sides of a check, while --records changes only the database side.
int RunSerialCommand(const QStringList& arguments, QIODevice& out, QIODevice& err) {
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption records(QStringLiteral("records"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption settings(QStringLiteral("settings"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption logDir(QStringLiteral("log-dir"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption repair(QStringLiteral("repair"));
  parser.addOptions({records, settings, logDir, repair});
  // The option objects are kept beside their settings keys, since they are needed again to ask the
  // parser what was set. The vector must not grow once `all` below holds pointers into it.
  std::vector<std::pair<QString, QCommandLineOption>> serialOptions;
  for (const auto& [key, name, valueName] : SerialOptionNames())
    serialOptions.emplace_back(key, QCommandLineOption(name, QString(), valueName));
  for (const auto& [key, option] : serialOptions) parser.addOption(option);
  if (!parser.parse(QStringList{QStringLiteral("kesto-cli")} + arguments))
    return Fail(err, parser.errorText() + QStringLiteral("\nTry \"kesto-cli --help\"."));
  // --repair is missing here because it takes no value. The others may be given once at most, and
  // not blank: the parser would otherwise use the last of several values without a word.
  std::vector<const QCommandLineOption*> all{&records, &settings, &logDir};
  for (const auto& [key, option] : serialOptions) all.push_back(&option);
  for (const QCommandLineOption* option : all)
    if (parser.values(*option).size() > 1 || (parser.isSet(*option) && parser.value(*option).trimmed().isEmpty()))
      return Fail(err, QStringLiteral("Option --%1 needs one value.").arg(option->names().constFirst()));
  const QStringList positional = parser.positionalArguments();
  // The command word itself is the first positional argument, so the action is the second. The
  // exact count below also refuses anything typed after the action.
  const QString action = positional.size() >= 2 ? positional.at(1) : QString();
  if (positional.size() != 2 || (action != QLatin1String("status") && action != QLatin1String("check")))
    return Fail(err, QStringLiteral("Use \"kesto-cli serial status\" or \"kesto-cli serial check\"."));
  // Status never changes the journal, so --repair beside it is refused instead of being ignored.
  if (parser.isSet(repair) && action != QLatin1String("check"))
    return Fail(err, QStringLiteral("--repair goes with \"kesto-cli serial check\"."));

  const QString programFolder = QCoreApplication::applicationDirPath();
  const StationPaths station = ResolveStationPaths(QDir(programFolder).filePath(QLatin1String(kSharedSettingsName)),
                                                   parser.value(settings), parser.value(logDir));
  // Holds only the keys given on the command line. An option left out has no entry at all, which
  // keeps it apart from one with a value.
  QMap<QString, QString> overrides;
  for (const auto& [key, option] : serialOptions)
    if (parser.isSet(option)) overrides.insert(key, parser.value(option).trimmed());
  const SerialSettings serial = SerialSettings::Load(station.settingsFile, overrides, QDir::currentPath());
  if (!serial.configured()) {
    const QString off = QStringLiteral("serial numbers are off: %1 has no [Serial] keys.")
                            .arg(QDir::toNativeSeparators(station.settingsFile));
    // That they are off is the status asked for; there is nothing to check.
    if (action == QLatin1String("status")) {
      Say(out, QStringLiteral("Serial numbers are off: %1 has no [Serial] keys.")
                   .arg(TerminalOutput::Printable(QDir::toNativeSeparators(station.settingsFile))));
      return 0;
    }
    return Fail(err, off);
  }
  QStringList refusals;
  // With no plan there is nothing to count or compare against. Each refusal is printed on its own
  // line before the closing message.
  const std::optional<SerialPlan> plan = SerialPlan::Make(serial, nullptr, &refusals);
  if (!plan) {
    for (const QString& line : refusals) Say(err, line);
    return Fail(err, QStringLiteral("the serial number settings are refused."));
  }
  SerialJournal journal(SerialJournal::PathFor(station.settingsFile), station.settingsFile);
  SerialJournal::Fold fold;
  QString reason;
  // Gives 0 or the exit status to leave with, after the message has been written. It is used once
  // for the first read and again after a repair, and refills the same `fold` that the comparison
  // works on.
  const auto readJournal = [&]() {
    return journal.read(&fold, &reason)
               ? 0
               : Fail(err, QStringLiteral("the journal %1 cannot be read: %2").arg(QDir::toNativeSeparators(journal.path()), reason));
  };
  if (const int failed = readJournal()) return failed;

  if (action == QLatin1String("status")) {
    // Works from the plan and the journal alone; the station database is not opened for a status.
    const SerialJournal::Status st = SerialJournal::Left(*plan, fold, 1, nullptr);
    Say(out, QStringLiteral("Serial numbers: ") + plan->Describe());
    Say(out, QStringLiteral("Journal: ") + QDir::toNativeSeparators(journal.path()));
    Say(out, QStringLiteral("Next value: ") + (st.next ? st.next->text : QStringLiteral("none (all given out)")));
    Say(out, QStringLiteral("Left: %1 of %2").arg(st.left).arg(st.total));
    Say(out, QStringLiteral("Given out: ") + Counts(fold));
    // Broken lines are only mentioned by a status and leave its exit code alone; in a check they
    // count as a difference.
    if (fold.brokenLines > 0) Say(out, QStringLiteral("Unreadable journal lines: %1").arg(fold.brokenLines));
    return kExitAllPassed;
  }

  // check: the journal against the station database.
  const RecordsConfig config =
      StationRecordsConfig(parser.value(settings), parser.value(logDir), parser.value(records), programFolder);
  const RecordedSerials recorded = ReadRecordedSerials(config.databasePath);
  // Without the recorded serials no comparison is possible, so this ends as a command that did
  // nothing and not as a check that found differences.
  if (!recorded.ok) return Fail(err, recorded.reason + QLatin1Char('.'));
  const std::vector<StationDb::SerialBox>& boxes = recorded.boxes;
  SerialRecords held;
  held.database = config.databasePath;
  // Repair and the comparison with the plan need only the value and the verdict; run and slot stay
  // in `boxes` for the messages.
  for (const StationDb::SerialBox& b : boxes) held.boxes.push_back({b.serial, b.verdict});

  // Comes before the comparison, and the journal is read again afterwards. Otherwise the check
  // would go by the old fold and report differences that the repair has just settled. What is
  // still different after it is listed and decides the exit code as usual.
  if (parser.isSet(repair)) {
    QStringList done;
    if (!journal.repair(*plan, held, &done, &reason))
      return Fail(err, QStringLiteral("the journal %1 cannot be repaired: %2").arg(QDir::toNativeSeparators(journal.path()), reason));
    for (const QString& line : done) Say(out, QStringLiteral("REPAIRED: ") + TerminalOutput::Printable(line));
    if (done.isEmpty()) Say(out, QStringLiteral("Nothing to repair."));
    if (const int failed = readJournal()) return failed;
  }

  QStringList differences;
  // Holds the passed boxes grouped by serial number. The pointers lead into `recorded.boxes`,
  // which must stay unchanged until the report is written.
  std::map<QString, std::vector<const StationDb::SerialBox*>> passedBoxes;
  for (const StationDb::SerialBox& b : boxes)
    if (b.verdict == QLatin1String("pass")) passedBoxes[b.serial].push_back(&b);
  std::set<QString> passInJournal;
  std::set<QString> withoutOutcome;  // a program ended between its records and the outcome
  // Values already named as missing a pass in the journal, so that the last comparison does not
  // list them a second time.
  std::set<QString> reported;
  for (const SerialJournal::Entry& e : fold.entries) {
    if (e.state == SerialOutcome::Reserved) withoutOutcome.insert(e.text);
    // Stands before the filter on passed entries, because a value given out twice is a difference
    // whatever became of it. Each place in the journal gets its own line.
    for (const QString& where : e.doubleGiven)
      differences << QStringLiteral("%1 was given out again while taken (journal %2)").arg(e.text, where);
    if (e.state != SerialOutcome::Pass) continue;
    passInJournal.insert(e.text);
    // The direction from journal to database: a pass that no recorded box confirms.
    if (passedBoxes.count(e.text) == 0)
      differences << QStringLiteral("%1 passed in the journal but is in no passed box of the database").arg(e.text);
  }
  for (const auto& [value, list] : passedBoxes) {
    // One number on two passed boxes breaks uniqueness even if the journal shows the pass. Value
    // 1007 in run A box 1 and run B box 3 gives "1007 is in 2 passed boxes (run A box 1, run B box
    // 3)".
    if (list.size() > 1) {
      QStringList where;
      for (const StationDb::SerialBox* b : list) where << QStringLiteral("run %1 box %2").arg(b->runId).arg(b->slot);
      differences << QStringLiteral("%1 is in %2 passed boxes (%3)").arg(value).arg(list.size()).arg(where.join(QStringLiteral(", ")));
    }
    // The direction from database to journal. A value still reserved is let through, since its box
    // may have been recorded before the program ended without writing the outcome. One marked as
    // failed, interrupted or unused, or not in the journal at all, is a difference.
    if (passInJournal.count(value) == 0 && withoutOutcome.count(value) == 0) {
      differences << QStringLiteral("%1 is in a passed box of the database but did not pass in the journal").arg(value);
      reported.insert(value);
    }
  }
  // A line that cannot be read may hide an outcome, so a check with such lines does not end as
  // agreeing even if everything else matches.
  if (fold.brokenLines > 0) {
    QStringList numbers;
    for (int n : fold.brokenLineNumbers) numbers << QString::number(n);
    differences << QStringLiteral("%1 journal line(s) cannot be read (line %2)")
                       .arg(fold.brokenLines)
                       .arg(numbers.join(QStringLiteral(", ")));
  }
  // What a run refuses to start on: a value of the configuration in the records that the
  // journal does not hold as given out.
  for (const QString& value : SerialJournal::Disagreements(*plan, fold, held))
    if (reported.count(value) == 0) differences << QStringLiteral("%1 is in the records but not given out in the journal").arg(value);

  Say(out, QStringLiteral("Journal: %1 (%2 values: %3)")
               .arg(QDir::toNativeSeparators(journal.path()))
               .arg(fold.entries.size())
               .arg(Counts(fold)));
  Say(out, QStringLiteral("Database: %1 (%2 boxes with a serial number, %3 passed)")
               .arg(QDir::toNativeSeparators(config.databasePath))
               .arg(boxes.size())
               .arg(passedBoxes.size()));
  // Printed for information only; waiting boxes do not count as a difference by themselves.
  if (recorded.spooledBoxes > 0)
    Say(out, QStringLiteral("Spool: %1 (%2 boxes with a serial number wait there for the database)")
                 .arg(QDir::toNativeSeparators(StationRecorder::SpoolPathFor(config.databasePath)))
                 .arg(recorded.spooledBoxes));
  for (const QString& d : differences) Say(out, QStringLiteral("DIFFERENCE: ") + d);
  Say(out, differences.isEmpty() ? QStringLiteral("The journal and the records agree.")
                                 : QStringLiteral("%1 difference(s).").arg(differences.size()));
  // Differences give kExitBoxFailed, which a script can tell apart from kExitNothingRan, the
  // status when the check could not be made.
  return differences.isEmpty() ? kExitAllPassed : kExitBoxFailed;
}

}  // namespace kesto::cli
