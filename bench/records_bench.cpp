// kesto-records-bench: what the station database costs. Generates a station's year of runs
// (by default 100,000 runs of ten boxes: 1,000,000 box rows), times a report of each
// grouping over it, and times the recording of one finished run of 1 and of 10 boxes into
// it. Also makes smaller demonstration databases (tools/report-screenshot.sh). With --line
// CONNINFO (bench/line-bench.sh starts a server of its own for it): the time to send 10,000
// waiting runs to the line database, and what a line database adds to a run's end. With
// --plant CONNINFO (bench/line-bench.sh --plant): a line database of a year of ten stations
// (--runs, default 1,000,000 runs of ten boxes) filled on the server into the tables the
// program's own schema made, and every line report of kesto-cli timed with its peak memory.
// Options: --help.

#include "records/line_db.h"
#include "records/line_sender.h"
#include "records/recorder.h"
#include "records/report.h"
#include "records/report_format.h"
#include "records/report_queries.h"
#include "records/station_db.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <random>
#include <vector>

namespace kesto::bench {
namespace {

// The SQL in FillPlant spells out the same ten boxes as slots 0 to 9, so a change here has to be
// made there too.
constexpr int kBoxes = 10;
constexpr int kInsertBatch = 2000;  // runs per transaction while generating
constexpr int kReportRepeats = 3;
constexpr int kRecordRepeats = 50;
// Used by the station reports in main. PlantBench compares with limits written out in its own
// loop, so the two sets of targets are changed separately.
constexpr double kReportTargetS = 2.0;
constexpr double kRecordTargetMs = 20.0;
constexpr int kLineRuns = 10000;
constexpr double kLineTargetS = 30.0;
// Together with the next constant this puts the generated starts between 06:00 and 22:00.
constexpr int kWorkdayStartHour = 6;
constexpr int kWorkdayHours = 16;

// One stream shared by the whole program, made on first use. The messages end with Qt::endl, which
// also flushes, so a line announcing a long step is visible while that step runs.
QTextStream& Out() {
  static QTextStream s(stdout);
  return s;
}

// An image exists only as a name, a digest and a duration; no ROM file is read anywhere in the
// generation.
struct Image {
  QString file;
  QString sha;
  double seconds;  // a run's usual length
};

// Makes plausible run rows from a run's start time and its index. The index decides what changes
// slowly (image, operator, work order, job revision), while the random engine decides durations,
// verdicts and error codes. Generate, LineBench and the recording test in main all draw their runs
// from it, so they measure rows of the same shape.
struct Generator {
  // The fixed seed repeats the same sequence of draws in every execution, which keeps figures
  // comparable. The engine is shared by all draws of one Generator, so an added or removed draw
  // changes everything generated after it.
  std::mt19937 random{20261217};
  std::vector<Image> images;
  // The order matters as well as the names: FillPlant lists the same six in its SQL and picks them
  // by the same arithmetic.
  QStringList operators{QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("chen"), QStringLiteral("dara"),
                        QStringLiteral("eli"), QStringLiteral("femi")};
  // The failures that happen, the commonest first, with their weights.
  std::vector<std::pair<QString, int>> errors{{QStringLiteral("verify_mismatch"), 40}, {QStringLiteral("write_ack_timeout"), 22},
                                              {QStringLiteral("chip_id_failed"), 14},  {QStringLiteral("loader_entry_failed"), 9},
                                              {QStringLiteral("read_timeout"), 7},     {QStringLiteral("speed_change_failed"), 5},
                                              {QStringLiteral("socket_power_failed"), 3}};
  double failRate = 0.012;
  // A slot number counted from 0, so this is the fourth box. It fails more often than the others
  // to give the report by box something to show.
  int badBox = 3;
  double badBoxFailRate = 0.03;

  Generator() {
    // The digest is taken of the file name, not of any contents. FillPlant hashes the name in the
    // same way, so both kinds of database carry equal digests for equal names.
    const auto image = [](const char* name, double seconds) {
      return Image{QString::fromLatin1(name),
                   QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex()), seconds};
    };
    images = {image("fw-4.2.0-snx2.rom", 34), image("fw-4.2.1-snx2.rom", 34), image("boot-1.7-snx1.rom", 22),
              image("fw-4.3.0-snx2.rom", 36)};
  }

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(random); }
  // Weighted choice: a number below the sum of the weights is drawn, then each weight is
  // subtracted until the rest falls inside one. The weights add up to 100; a draw of 65 loses 40,
  // then 22, and the remaining 3 is below 14, which gives chip_id_failed. The last return serves
  // the compiler, since a draw below the total ends inside the loop.
  QString error() {
    int total = 0;
    for (const auto& e : errors) total += e.second;
    int pick = std::uniform_int_distribution<int>(0, total - 1)(random);
    for (const auto& e : errors) {
      if (pick < e.second) return e.first;
      pick -= e.second;
    }
    return errors.front().first;
  }

  // Builds one complete run with `boxes` box rows, without touching a database. `startedMs` is
  // milliseconds since the epoch, and `index` must not be negative, because it is used to index
  // the image and operator lists.
  RunRow run(qint64 startedMs, int index, int boxes) {
    RunRow r;
    // Run ids come from QUuid and not from the seeded engine, so two executions never share ids
    // although their other random values repeat.
    r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.station = QStringLiteral("line-2-station-4");
    r.frontEnd = index % 3 == 0 ? QStringLiteral("window") : QStringLiteral("cli");
    r.startedMs = startedMs;
    // The image changes after every 997 runs and the four take turns: runs 0 to 996 use the first,
    // 997 to 1993 the second, and run 3988 is back at the first.
    const Image& image = images[static_cast<size_t>(index / 997) % images.size()];
    r.imageFile = image.file;
    r.imageSha256 = image.sha;
    r.imageSize = 260224;
    r.generation = image.file.contains(QLatin1String("snx1")) ? QStringLiteral("SNX1") : QStringLiteral("SNX2");
    r.program = r.verify = true;
    r.latencyTimerMs = 4;
    r.programVersion = QStringLiteral(KESTO_VERSION_TEXT);
    r.libraryVersion = QStringLiteral("0x00030118");
    // Operators change every 40 runs, so the six come round again after 240.
    r.operatorName = operators[static_cast<size_t>(index / 40) % static_cast<size_t>(operators.size())];
    // A work order covers 2500 runs; the default 100,000 runs give WO-2600 to WO-2639.
    r.workOrder = QStringLiteral("WO-%1").arg(2600 + index / 2500);
    // The job of the image, a new revision of it every 25,000 runs; the account of the shift.
    r.jobName = QStringLiteral("job ") + image.file.chopped(4);
    // Run 24,999 is still revision 1 and run 25,000 is the first of revision 2.
    r.jobRevision = QString::number(1 + index / 25000);
    r.jobSha256 = image.sha;
    // Three accounts rotate in step with the six operators, so each account is shared by two of
    // them: ann and dara both work under station0.
    r.osUser = QStringLiteral("station%1").arg(index / 40 % 3);
    r.runEnd = QStringLiteral("results");
    // Drawn once for the run, about one in a thousand, because an interruption hits every box of
    // the run alike.
    const bool interrupted = uniform() < 0.001;
    // The usual length varies by 5 % either way, and each box adds 0.4 s. A 34 s image on ten
    // boxes therefore takes between 36.3 and 39.7 s.
    double seconds = image.seconds * (0.95 + 0.1 * uniform()) + 0.4 * boxes;
    for (int slot = 0; slot < boxes; ++slot) {
      BoxRow b;
      b.slot = slot;
      // Eight hexadecimal digits with leading zeros, in capitals: slot 0 gives 00001011 and slot 9
      // gives 0000101A. FillPlant builds the same ids from 4113, which is 0x1011 in decimal.
      b.locationId = QStringLiteral("%1").arg(0x1011 + slot, 8, 16, QLatin1Char('0')).toUpper();
      b.serialNumber = QStringLiteral("KB%1").arg(1000 + slot);
      b.description = QStringLiteral("KESTO-1A");
      b.chip = r.generation;
      b.writeSeconds = seconds * 0.7;
      const double rate = slot == badBox ? badBoxFailRate : failRate;
      // One draw decides between the three verdicts, as adjoining ranges. At the rate 0.012 a roll
      // of 0.005 fails, 0.013 is not_reopened and 0.5 passes, so the rates stay independent of the
      // order of the tests' random draws.
      const double roll = uniform();
      if (interrupted) {
        b.verdict = QStringLiteral("interrupted");
        b.phasesDone = QStringList{QStringLiteral("program")};
      } else if (roll < rate) {
        b.verdict = QStringLiteral("fail");
        b.errorCode = error();
        b.errorText = QStringLiteral("KESTO: %1 - ERROR!").arg(slot);
        b.phasesDone = QStringList{QStringLiteral("program")};
        b.leds = QStringLiteral("fail");
      } else if (roll < rate + 0.002) {
        b.verdict = QStringLiteral("not_reopened");
        b.phasesDone = QStringList{QStringLiteral("program"), QStringLiteral("verify")};
      } else {
        b.verdict = QStringLiteral("pass");
        b.phasesDone = QStringList{QStringLiteral("program"), QStringLiteral("verify")};
        b.verifySeconds = seconds * 0.3;
        b.leds = QStringLiteral("pass");
      }
      r.boxes.push_back(b);
    }
    if (interrupted) {
      r.runEnd = QStringLiteral("interrupted");
      // Half the planned time, applied before the end time is worked out below.
      seconds *= 0.5;
    }
    r.endedMs = startedMs + static_cast<qint64>(seconds * 1000);
    return r;
  }
};

// Creates a fresh station database at `path` and fills it; whatever was stored there is deleted
// first. Returns false with the text in `reason` when opening or inserting fails, and the batches
// inserted before that stay in the file. `runs` and `days` must be at least 1, which main ensures,
// since both are divided by.
bool Generate(const QString& path, int runs, int days, int badBoxPercent, QString* reason) {
  QFile::remove(path);
  // SQLite keeps its write-ahead log and shared memory index beside the database. Those of the
  // deleted file must go with it, so that none is found next to the new one.
  QFile::remove(path + QStringLiteral("-wal"));
  QFile::remove(path + QStringLiteral("-shm"));
  StationDb db(path);
  if (!db.open(reason)) return false;
  Generator g;
  // A negative percentage keeps the generator's own 3 %; 0 is a real setting and takes away this
  // box's extra failures along with its normal ones.
  if (badBoxPercent >= 0) g.badBoxFailRate = badBoxPercent / 100.0;
  // Runs spread over the working hours of `days` days that end yesterday.
  const QDate first = QDate::currentDate().addDays(-days);
  // Kept as a fraction so that any number of runs spreads over all the days. For 100,000 runs in
  // 365 days it is about 273.97: run 300 falls on day 1, at 0.095 of the working day, and starts
  // at about 07:31. With fewer runs than days it is below 1 and some days stay empty.
  const double perDay = static_cast<double>(runs) / days;
  std::vector<RunRow> batch;
  for (int i = 0; i < runs; ++i) {
    const int day = static_cast<int>(i / perDay);
    const double within = (i - day * perDay) / perDay;
    // Worked out from the calendar for each day, so 06:00 stays 06:00 local time across a clock
    // change.
    const qint64 dayStart =
        QDateTime(first.addDays(day), QTime(kWorkdayStartHour, 0)).toMSecsSinceEpoch();
    batch.push_back(g.run(dayStart + static_cast<qint64>(within * kWorkdayHours * 3600000.0), i, kBoxes));
    // The second condition writes out the remainder when the number of runs is no multiple of the
    // batch size.
    if (static_cast<int>(batch.size()) == kInsertBatch || i == runs - 1) {
      if (!db.insertRuns(batch, reason)) return false;
      batch.clear();
    }
  }
  return true;
}

double MedianOf(std::vector<double> v) { return Median(std::move(v)); }

}  // namespace
}  // namespace kesto::bench

// Sending: 10,000 runs of ten boxes waiting in a new station database, all sent in one pass;
// and what the line database adds to a run's end in kesto-cli (the count of what waits, and
// the start of the sending process), against the recording itself.
int LineBench(const QString& conninfo, const QString& dbPath) {
  using namespace kesto;
  using namespace kesto::bench;
  // A file of its own next to the main one, so this measurement neither needs nor changes the
  // database that the reports are timed on.
  const QString path = dbPath + QStringLiteral(".line");
  QFile::remove(path);
  QFile::remove(path + QStringLiteral("-wal"));
  QFile::remove(path + QStringLiteral("-shm"));
  QString reason;
  Generator g;
  {
    // The block closes this connection before the sending starts, so the sender opens the file
    // with nothing else holding it here.
    StationDb db(path);
    if (!db.open(&reason)) {
      Out() << "cannot open " << path << ": " << reason << Qt::endl;
      return 1;
    }
    std::vector<RunRow> runs;
    // One run a minute, the last starting a minute before now. The 64-bit factor matters: 10,000
    // times 60,000 is 600 million, and larger counts would leave the range of int.
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(kLineRuns) * 60000;
    for (int i = 0; i < kLineRuns; ++i) runs.push_back(g.run(start + qint64(i) * 60000, i, kBoxes));
    if (!db.insertRuns(runs, &reason)) {
      Out() << "cannot fill " << path << ": " << reason << Qt::endl;
      return 1;
    }
  }
  Out() << QStringLiteral("Sending %1 waiting runs of %2 boxes to the line database (target < %3 s):")
               .arg(kLineRuns)
               .arg(kBoxes)
               .arg(kLineTargetS)
        << Qt::endl;
  QElapsedTimer t;
  t.start();
  const LineStatus s = SendWaitingRuns(path, conninfo);
  const double seconds = t.nsecsElapsed() / 1e9;
  Out() << QStringLiteral("  sent %1 in %2 s (%3 runs/s); %4 wait%5")
               .arg(s.sent)
               .arg(seconds, 0, 'f', 2)
               .arg(s.sent / seconds, 0, 'f', 0)
               .arg(s.waiting)
               .arg(s.error.isEmpty() ? QString() : QStringLiteral(": ") + s.error)
        << Qt::endl;

  // A run's end: the recording alone, and with what a line database adds.
  RecordsConfig config;
  config.databasePath = path;
  config.station = QStringLiteral("line-2-station-4");
  config.defaultPlace = false;
  // Built before the line database is put into the configuration, so this recorder gives the
  // baseline; the second one is built after it.
  StationRecorder recorder(config);
  config.lineDatabase = conninfo;
  StationRecorder withLine(config);
  const QString cli = QCoreApplication::applicationDirPath() + QStringLiteral("/kesto-cli");
  std::vector<double> alone;
  std::vector<double> added;
  // Each turn times a plain recording and then one with the line database, so both kinds meet a
  // database of nearly the same size. The even and odd indexes keep the generated runs distinct.
  for (int i = 0; i < kRecordRepeats; ++i) {
    QElapsedTimer r;
    r.start();
    if (!recorder.record(g.run(QDateTime::currentMSecsSinceEpoch(), 2 * i, kBoxes)).stored) return 1;
    alone.push_back(r.nsecsElapsed() / 1e6);
    // The same with a line database: the recording also counts what waits, and the sending
    // process is started.
    r.start();
    if (!withLine.record(g.run(QDateTime::currentMSecsSinceEpoch(), 2 * i + 1, kBoxes)).lineWaiting) return 1;
    // Returns once the process is launched, without waiting for the sending, so the figure holds
    // just the cost of starting it.
    QProcess::startDetached(cli, {QStringLiteral("records"), QStringLiteral("sync"), QStringLiteral("--quiet"),
                                  QStringLiteral("--records"), path});
    // The difference to the plain recording of the same turn. Making the run is timed in both and
    // largely cancels out; a single difference may come out negative by chance, which the median
    // evens out.
    added.push_back(r.nsecsElapsed() / 1e6 - alone.back());
  }
  Out() << QStringLiteral("A run's end, median of %1: recording %2 ms; the line database adds %3 ms (the sending is a "
                          "process of its own)")
               .arg(kRecordRepeats)
               .arg(MedianOf(alone), 0, 'f', 2)
               .arg(MedianOf(added), 0, 'f', 2)
        << Qt::endl;
  // The verdict and the exit code rest on the sending alone; the recording times above are printed
  // for information.
  const bool met = s.ok && seconds < kLineTargetS;
  Out() << Qt::endl << (met ? "Every target met." : "A target was missed.") << Qt::endl;
  return met ? 0 : 1;
}


// A line database of a year of ten stations, filled on the server: the runs and boxes the
// station generator makes (ten stations with the same location ids, four images, six
// operators, 40 work orders per station, failures with their codes, a few interrupted and a
// few simulated runs), into the tables the program's own schema made. The indexes other than
// the keys are taken away during the fill and made again as they were, and the box rows'
// check of their run is left to the fill (each box row is of a run it has just written). The
// rows go into the tables of schema version 3: the program's own step to version 4 makes the
// sums of the box results from them when the line database is opened next.
bool FillPlant(QSqlDatabase& db, qint64 runs, int days, QString* reason) {
  using namespace kesto::bench;
  // The total is rounded down to equal shares with at least one run per station: 1,000,000 gives
  // 100,000 each, while 5 still gives ten runs in all.
  const qint64 perStation = std::max<qint64>(1, runs / 10);
  const double perDay = static_cast<double>(perStation) / days;
  const qint64 firstDay = QDateTime(QDate::currentDate().addDays(-days), QTime(kWorkdayStartHour, 0)).toMSecsSinceEpoch();
  QSqlQuery q(db);
  // Runs one statement on the shared query `q`, which replaces any result `q` still holds. On
  // failure `reason` gets the server's message and the first 200 characters of the statement,
  // enough to tell which of the long ones it was.
  const auto exec = [&](const QString& sql) {
    if (q.exec(sql)) return true;
    *reason = q.lastError().text() + QStringLiteral(" in: ") + sql.left(200);
    return false;
  };
  // These statements prepare an empty database in the shape of schema version 3. Dropping the
  // functions with CASCADE also removes the triggers that call them, so the fill does not start
  // them for every row. Writing version 3 makes the next opening build the dropped tables again.
  // TRUNCATE empties both tables, so `db` must be a database whose runs may be lost.
  if (!exec(QStringLiteral("SET statement_timeout = 0")) || !exec(QStringLiteral("SET maintenance_work_mem = '1GB'")) ||
      !exec(QStringLiteral("SET max_parallel_maintenance_workers = 4")) ||
      !exec(QStringLiteral("DROP FUNCTION IF EXISTS kesto_box_results_changed(), kesto_runs_changed() CASCADE")) ||
      !exec(QStringLiteral("DROP TABLE IF EXISTS run_facts, day_box_results")) ||
      !exec(QStringLiteral("UPDATE kesto_schema SET version = 3")) || !exec(QStringLiteral("TRUNCATE boxes, runs")))
    return false;
  // Indexes named like a constraint are left out: they belong to primary keys or unique
  // constraints, and PostgreSQL refuses to drop them with DROP INDEX.
  if (!exec(QStringLiteral("SELECT indexdef, indexname FROM pg_indexes WHERE tablename IN ('runs', 'boxes') AND indexname NOT IN "
                           "(SELECT conname FROM pg_constraint)")))
    return false;
  // The definitions and names are copied out completely before the first drop, because the drops
  // run on the same query object and would end the loop over its result. The definitions are
  // complete CREATE INDEX statements, ready to be run again.
  QStringList indexes;
  QStringList names;
  while (q.next()) {
    indexes << q.value(0).toString();
    names << q.value(1).toString();
  }
  for (const QString& name : names)
    if (!exec(QStringLiteral("DROP INDEX ") + name)) return false;
  // The replica role keeps ordinary triggers, foreign key checks among them, from firing in this
  // session; setting it needs elevated rights on the server. The seed makes the server's random()
  // repeat its sequence from fill to fill.
  if (!exec(QStringLiteral("SET session_replication_role = replica")) || !exec(QStringLiteral("SELECT setseed(0.20261217)")))
    return false;
  // Run i is of station i % 10, its k-th run (k = i / 10).
  const QString runsSql =
      QStringLiteral(
          "INSERT INTO runs (run_id, station, front_end, started_ms, ended_ms, image_file, image_size, image_sha256, generation, "
          "program, verify, latency_timer_ms, program_version, library_version, operator, work_order, simulated, run_end) "
          "SELECT md5(i::text)::uuid::text, 'line-2-station-' || (i % 10 + 1), CASE WHEN k % 3 = 0 THEN 'window' ELSE 'cli' END, "
          "s, s + (CASE WHEN x THEN 0.5 ELSE 1 END * (img.secs * (0.95 + 0.1 * random()) + 4) * 1000)::bigint, "
          "img.file, 260224, encode(sha256(convert_to(img.file, 'UTF8')), 'hex'), img.gen, true, true, 4, '%1', '0x00030118', "
          "(ARRAY['ann','bob','chen','dara','eli','femi'])[(k / 40) % 6 + 1], 'WO-' || (2600 + k * 40 / %2), "
          "i % 211 = 5, CASE WHEN x THEN 'interrupted' ELSE 'results' END "
          "FROM (SELECT i, i / 10 AS k, random() < 0.001 AS x, "
          "%3::bigint + (floor((i / 10) / %4) * 86400000)::bigint + "
          "(((i / 10) - floor((i / 10) / %4) * %4) / %4 * %5 * 3600000)::bigint AS s "
          "FROM generate_series(0::bigint, %6::bigint - 1) i) g "
          "JOIN (VALUES (0, 'fw-4.2.0-snx2.rom', 34, 'SNX2'), (1, 'fw-4.2.1-snx2.rom', 34, 'SNX2'), "
          "(2, 'boot-1.7-snx1.rom', 22, 'SNX1'), (3, 'fw-4.3.0-snx2.rom', 36, 'SNX2')) img(n, file, secs, gen) "
          "ON img.n = (g.k / 997) % 4")
          .arg(QStringLiteral(KESTO_VERSION_TEXT))
          .arg(perStation)
          .arg(firstDay)
          .arg(perDay, 0, 'f', 6)
          .arg(kWorkdayHours)
          .arg(perStation * 10);
  // A box fails at 1.2 % (the fourth at 3 %), is not reopened at 0.2 %; the failures' codes
  // with the generator's weights.
  const QString boxesSql = QStringLiteral(
      "INSERT INTO boxes (run_id, slot, location_id, serial_number, description, chip, phases_done, verdict, error_code, "
      "error_text, error_fields, write_s, verify_s, leds, serial, serial_found) "
      "SELECT run_id, slot, upper(lpad(to_hex(4113 + slot), 8, '0')), 'KB' || (1000 + slot), 'KESTO-1A', generation, "
      "CASE WHEN v IN ('pass', 'not_reopened') THEN 'program verify' ELSE 'program' END, v, "
      "CASE WHEN v = 'fail' THEN CASE WHEN e < 40 THEN 'verify_mismatch' WHEN e < 62 THEN 'write_ack_timeout' "
      "WHEN e < 76 THEN 'chip_id_failed' WHEN e < 85 THEN 'loader_entry_failed' WHEN e < 92 THEN 'read_timeout' "
      "WHEN e < 97 THEN 'speed_change_failed' ELSE 'socket_power_failed' END END, "
      "CASE WHEN v = 'fail' THEN 'KESTO: ' || slot || ' - ERROR!' END, NULL, secs * 0.7, "
      "CASE WHEN v = 'pass' THEN secs * 0.3 END, CASE WHEN v IN ('pass', 'fail') THEN v END, NULL, NULL "
      "FROM (SELECT r.run_id, r.generation, b.slot, (r.ended_ms - r.started_ms) / 1000.0 AS secs, floor(random() * 100) AS e, "
      "CASE WHEN r.run_end = 'interrupted' THEN 'interrupted' ELSE "
      "(SELECT CASE WHEN roll < rate THEN 'fail' WHEN roll < rate + 0.002 THEN 'not_reopened' ELSE 'pass' END "
      "FROM (SELECT random() AS roll, CASE WHEN b.slot = 3 THEN 0.03 ELSE 0.012 END AS rate) t) END AS v "
      "FROM runs r CROSS JOIN generate_series(0, 9) b(slot)) g");
  // Runs go in first because the boxes are selected from them. In both statements the random draws
  // sit in an inner select, so all columns of a row agree on one verdict; the draw for a box also
  // refers to its slot, which makes the server evaluate it for each row. The limits 40, 62, 76,
  // 85, 92 and 97 are the running sums of the generator's weights. The modulo signs in the first
  // text need the space after them, since arg() would take a percent sign with a digit as a
  // placeholder.
  if (!exec(runsSql) || !exec(boxesSql) || !exec(QStringLiteral("SET session_replication_role = origin"))) return false;
  // Building each index once over the finished tables costs far less than keeping it up to date
  // through millions of inserts.
  for (const QString& index : indexes)
    if (!exec(index)) return false;
  // Run as two plain statements, since VACUUM is not allowed inside a transaction block.
  return exec(QStringLiteral("VACUUM ANALYZE runs")) && exec(QStringLiteral("VACUUM ANALYZE boxes"));
}

// Every line report as a line manager asks for it (JSON), timed through kesto-cli from its
// start to its last byte, median of three, with the program's peak resident memory.
int PlantBench(const QString& conninfo, qint64 runs, int days, bool reuse) {
  using namespace kesto;
  using namespace kesto::bench;
  QString reason;
  LineDb line(conninfo);
  if (!line.open(&reason)) {
    Out() << "cannot open the line database: " << reason << Qt::endl;
    return 1;
  }
  // A handle to the connection that `line` opened; `line` lives to the end of the function, so the
  // handle stays usable for the counts after the fill.
  QSqlDatabase db = line.database();
  QSqlQuery count(db);
  const auto rowsOf = [&](const QString& table) {
    // A count that cannot be read gives -1, which the test below treats like an empty table and
    // answers with a fill.
    return count.exec(QStringLiteral("SELECT count(*) FROM ") + table) && count.next() ? count.value(0).toLongLong() : -1;
  };
  if (!reuse || rowsOf(QStringLiteral("runs")) <= 0) {
    Out() << "Filling the line database on the server: " << runs << " runs of " << kBoxes << " boxes of ten stations over "
          << days << " days ..." << Qt::endl;
    QElapsedTimer t;
    t.start();
    if (!FillPlant(db, runs, days, &reason)) {
      Out() << "cannot fill: " << reason << Qt::endl;
      return 1;
    }
    Out() << QStringLiteral("  %1 s").arg(t.elapsed() / 1000.0, 0, 'f', 1) << Qt::endl;
    t.start();
    // A second opening, because FillPlant has set the version back to 3 after `line` was opened.
    // This one carries out the schema step, timed apart from the fill.
    LineDb current(conninfo);
    if (!current.open(&reason)) {
      Out() << "cannot bring the line database to the current schema: " << reason << Qt::endl;
      return 1;
    }
    Out() << QStringLiteral("  brought to schema version %1 in %2 s").arg(LineDb::CurrentSchemaVersion()).arg(t.elapsed() / 1000.0, 0, 'f', 1)
          << Qt::endl;
    // As autovacuum and the checkpointer would in time: the visibility of the new rows, the
    // planner's statistics, and the gigabytes of the fill written out, before anything is
    // timed.
    QSqlQuery vacuum(current.database());
    if (!vacuum.exec(QStringLiteral("SET statement_timeout = 0")) || !vacuum.exec(QStringLiteral("VACUUM ANALYZE")) ||
        !vacuum.exec(QStringLiteral("CHECKPOINT"))) {
      Out() << "cannot vacuum: " << vacuum.lastError().text() << Qt::endl;
      return 1;
    }
  }
  const qint64 runRows = rowsOf(QStringLiteral("runs"));
  const qint64 boxRows = rowsOf(QStringLiteral("boxes"));
  QString size;
  if (count.exec(QStringLiteral("SELECT pg_size_pretty(pg_database_size(current_database()))")) && count.next())
    size = count.value(0).toString();
  Out() << "Line database: " << runRows << " runs, " << boxRows << " box rows, " << size << " on the server" << Qt::endl;

  QTemporaryDir dir;
  // The connection string reaches kesto-cli through a settings file in a temporary folder, which
  // is removed when the function ends.
  const QString settings = dir.filePath(QStringLiteral("kesto.ini"));
  {
    QFile f(settings);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write("[Records]\nLineDatabase=" + conninfo.toUtf8() + "\n");
  }
  const QString cli = QCoreApplication::applicationDirPath() + QStringLiteral("/kesto-cli");
  // Without this tool the reports are still timed, but the peak memory is printed as 0.0 MB.
  const bool timeTool = QFileInfo::exists(QStringLiteral("/usr/bin/time"));
  const QStringList cases[] = {{},
                               {QStringLiteral("--by"), QStringLiteral("day")},
                               {QStringLiteral("--by"), QStringLiteral("box")},
                               {QStringLiteral("--by"), QStringLiteral("image")},
                               {QStringLiteral("--by"), QStringLiteral("error")},
                               {QStringLiteral("--by"), QStringLiteral("operator")},
                               {QStringLiteral("--by"), QStringLiteral("work-order")},
                               {QStringLiteral("--by"), QStringLiteral("station")},
                               {QStringLiteral("--by"), QStringLiteral("day"), QStringLiteral("--since"), QStringLiteral("30d")},
                               {QStringLiteral("--by"), QStringLiteral("station"), QStringLiteral("--since"), QStringLiteral("30d")}};
  Out() << Qt::endl
        << QStringLiteral("kesto-cli report --line --format json, median of %1 (target < 2 s; --since 30d < 0.5 s):").arg(kReportRepeats)
        << Qt::endl;
  bool allMet = true;
  for (const QStringList& extra : cases) {
    std::vector<double> seconds;
    qint64 peakKb = 0;
    qint64 bytes = 0;
    for (int i = 0; i < kReportRepeats; ++i) {
      QStringList args{QStringLiteral("report"), QStringLiteral("--line"), QStringLiteral("--settings"), settings,
                       QStringLiteral("--format"), QStringLiteral("json")};
      args << extra;
      const QString rssFile = dir.filePath(QStringLiteral("rss"));
      QProcess p;
      if (timeTool) {
        // The time tool expects its own options first, then the program and its arguments. The
        // format %M asks for the peak resident memory in kilobytes, and -o sends it to a file,
        // apart from the error output of kesto-cli.
        args.prepend(cli);
        args = QStringList{QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), rssFile} + args;
      }
      QElapsedTimer t;
      t.start();
      p.start(timeTool ? QStringLiteral("/usr/bin/time") : cli, args);
      // False after ten minutes or when the process could not be started, so a report that hangs
      // ends the benchmark too.
      if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        Out() << "report failed: " << p.readAllStandardError() << Qt::endl;
        return 1;
      }
      bytes = p.readAllStandardOutput().size();
      // Taken after the output has been read, so the time covers starting the process, the query
      // and the complete text.
      seconds.push_back(t.nsecsElapsed() / 1e9);
      QFile rss(rssFile);
      // Keeps the largest of the three peaks, where the time uses the median. Text that is not a
      // number counts as 0 and changes nothing.
      if (rss.open(QIODevice::ReadOnly)) peakKb = std::max(peakKb, rss.readAll().trimmed().toLongLong());
    }
    const double median = MedianOf(seconds);
    const bool since = extra.contains(QStringLiteral("--since"));
    // Reports limited to the last 30 days have the tighter limit, recognised by their --since
    // argument.
    allMet = allMet && median < (since ? 0.5 : 2.0);
    const QString name = extra.isEmpty() ? QStringLiteral("(no --by)") : extra.join(QLatin1Char(' '));
    Out() << QStringLiteral("  %1 %2 s  peak %3 MB  (%4 bytes)").arg(name, -26).arg(median, 6, 'f', 3).arg(peakKb / 1024.0, 0, 'f', 1).arg(bytes)
          << Qt::endl;
  }
  Out() << Qt::endl << (allMet ? "Every target met." : "A target was missed.") << Qt::endl;
  return allMet ? 0 : 1;
}

int main(int argc, char** argv) {
  using namespace kesto;
  using namespace kesto::bench;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kesto-records-bench"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Times reports over a generated station database and the recording of a finished run."));
  parser.addHelpOption();
  const QCommandLineOption dbOption(QStringLiteral("db"), QStringLiteral("The database file (default: records-bench.sqlite)."),
                                    QStringLiteral("FILE"), QStringLiteral("records-bench.sqlite"));
  const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs of ten boxes to generate (default 100000)."),
                                      QStringLiteral("N"), QStringLiteral("100000"));
  const QCommandLineOption daysOption(QStringLiteral("days"), QStringLiteral("Days they span, ending today (default 365)."),
                                      QStringLiteral("N"), QStringLiteral("365"));
  const QCommandLineOption badOption(QStringLiteral("bad-box-percent"),
                                     QStringLiteral("Failure rate in percent of the fourth box (default 3; the others 1.2)."),
                                     QStringLiteral("P"), QStringLiteral("3"));
  const QCommandLineOption reuseOption(QStringLiteral("reuse"), QStringLiteral("Use the database file as it is, when it exists."));
  const QCommandLineOption generateOnly(QStringLiteral("generate-only"), QStringLiteral("Only generate the database."));
  const QCommandLineOption lineOption(QStringLiteral("line"),
                                      QStringLiteral("Time sending to the line database of this libpq connection string only."),
                                      QStringLiteral("CONNINFO"));
  const QCommandLineOption plantOption(QStringLiteral("plant"),
                                       QStringLiteral("Fill the line database of this libpq connection string with a year of ten "
                                                      "stations (--runs runs in all, default 1000000) and time its reports."),
                                       QStringLiteral("CONNINFO"));
  parser.addOptions({dbOption, runsOption, daysOption, badOption, reuseOption, generateOnly, lineOption, plantOption});
  parser.process(app);
  // --plant is looked at first, then --line; either one replaces the station database measurements
  // altogether. --runs has the default 100,000 of the station database, so whether it was given is
  // tested here to use a million instead.
  if (parser.isSet(plantOption))
    return PlantBench(parser.value(plantOption), parser.isSet(runsOption) ? parser.value(runsOption).toLongLong() : 1000000,
                      std::max(1, parser.value(daysOption).toInt()), parser.isSet(reuseOption));
  if (parser.isSet(lineOption)) return LineBench(parser.value(lineOption), parser.value(dbOption));

  const QString path = parser.value(dbOption);
  // Text that is no number converts to 0 and is raised to 1, as for the days below, which keeps
  // the division into runs per day defined.
  const int runs = std::max(1, parser.value(runsOption).toInt());
  const int days = std::max(1, parser.value(daysOption).toInt());
  QString reason;
  // An existing file is kept only with --reuse; otherwise Generate deletes and rebuilds it. With
  // --reuse and no file yet, it is generated as usual.
  if (!(parser.isSet(reuseOption) && QFileInfo::exists(path))) {
    Out() << "Generating " << runs << " runs of " << kBoxes << " boxes over " << days << " days into " << path << " ..." << Qt::endl;
    QElapsedTimer t;
    t.start();
    if (!Generate(path, runs, days, parser.value(badOption).toInt(), &reason)) {
      Out() << "cannot generate: " << reason << Qt::endl;
      return 1;
    }
    Out() << QStringLiteral("  %1 s").arg(t.elapsed() / 1000.0, 0, 'f', 1) << Qt::endl;
  }
  if (parser.isSet(generateOnly)) return 0;

  {
    // The block closes this connection before the timing starts, as each timed report opens the
    // file itself.
    StationDb db(path);
    if (!db.open(&reason)) {
      Out() << "cannot open " << path << ": " << reason << Qt::endl;
      return 1;
    }
    const StationDb::Check c = db.check();
    Out() << "Database: " << c.runs << " runs, " << c.boxes << " box rows, "
          << QStringLiteral("%1 MB").arg(QFileInfo(path).size() / 1e6, 0, 'f', 0) << Qt::endl;
  }

  // Reports, each from opening the file to the text at 80 columns (the HTML for the last).
  struct Case {
    QString name;
    ReportBy by;
    std::optional<qint64> sinceMs;
    ReportFormat format;
  };
  const qint64 monthAgo = QDateTime::currentDateTime().addDays(-30).toMSecsSinceEpoch();
  const std::vector<Case> cases{{QStringLiteral("(no --by)"), ReportBy::None, {}, ReportFormat::Text},
                                {QStringLiteral("--by day"), ReportBy::Day, {}, ReportFormat::Text},
                                {QStringLiteral("--by box"), ReportBy::Box, {}, ReportFormat::Text},
                                {QStringLiteral("--by image"), ReportBy::Image, {}, ReportFormat::Text},
                                {QStringLiteral("--by error"), ReportBy::Error, {}, ReportFormat::Text},
                                {QStringLiteral("--by operator"), ReportBy::Operator, {}, ReportFormat::Text},
                                {QStringLiteral("--by work-order"), ReportBy::WorkOrder, {}, ReportFormat::Text},
                                {QStringLiteral("--by job"), ReportBy::Job, {}, ReportFormat::Text},
                                {QStringLiteral("--by day --since 30d"), ReportBy::Day, monthAgo, ReportFormat::Text},
                                {QStringLiteral("--by day --format html"), ReportBy::Day, {}, ReportFormat::Html}};
  Out() << Qt::endl << QStringLiteral("Report over the whole database, median of %1 (target < %2 s):").arg(kReportRepeats).arg(kReportTargetS) << Qt::endl;
  bool allMet = true;
  for (const Case& c : cases) {
    std::vector<double> seconds;
    qint64 results = 0;
    for (int i = 0; i < kReportRepeats; ++i) {
      QElapsedTimer t;
      t.start();
      // Opened anew in each repeat so that the cost of opening counts, as it does for a user who
      // asks for one report. The median keeps a slow first read of the file from deciding the
      // figure.
      StationDb db(path);
      ReportQuery q;
      q.by = c.by;
      q.sinceMs = c.sinceMs;
      ReportData d;
      if (!db.open(&reason) || !ReadReport(db.database(), q, &d, &reason)) {
        Out() << "report failed: " << reason << Qt::endl;
        return 1;
      }
      const QByteArray out = RenderReport(c.format, d, {path, QDateTime::currentDateTime()}, 80);
      seconds.push_back(t.nsecsElapsed() / 1e9);
      results = d.totals.total();
      // A report without any text is a failure, however fast it was.
      if (out.isEmpty()) return 1;
    }
    const double median = MedianOf(seconds);
    // Strictly below the target; one miss in any case holds until the end and decides the exit
    // code.
    allMet = allMet && median < kReportTargetS;
    Out() << QStringLiteral("  %1 %2 s  (%3 box rows)").arg(c.name, -26).arg(median, 6, 'f', 3).arg(results) << Qt::endl;
  }

  // Recording: a finished run through the recorder, as at the end of every run.
  Out() << Qt::endl << QStringLiteral("Recording one finished run, median of %1 (target < %2 ms):").arg(kRecordRepeats).arg(kRecordTargetMs) << Qt::endl;
  RecordsConfig config;
  config.databasePath = path;
  config.station = QStringLiteral("line-2-station-4");
  config.defaultPlace = false;
  Generator g;
  // The runs recorded here stay in the database: 50 of one box and 50 of ten add 100 runs and 550
  // box rows, which a later call with --reuse finds and counts.
  for (const int boxes : {1, 10}) {
    StationRecorder recorder(config);
    std::vector<double> ms;
    for (int i = 0; i < kRecordRepeats; ++i) {
      // Made before the timer starts, so only the recorder's work is measured.
      const RunRow run = g.run(QDateTime::currentMSecsSinceEpoch(), i, boxes);
      QElapsedTimer t;
      t.start();
      const StationRecorder::Outcome outcome = recorder.record(run);
      ms.push_back(t.nsecsElapsed() / 1e6);
      if (!outcome.stored) {
        Out() << "recording failed: " << outcome.errorLines.join(QLatin1Char(' ')) << Qt::endl;
        return 1;
      }
    }
    const double median = MedianOf(ms);
    allMet = allMet && median < kRecordTargetMs;
    // Sorted for the maximum, which is then the last element.
    std::sort(ms.begin(), ms.end());
    Out() << QStringLiteral("  %1 box(es): median %2 ms, max %3 ms").arg(boxes, 2).arg(median, 0, 'f', 2).arg(ms.back(), 0, 'f', 2)
          << Qt::endl;
  }
  Out() << Qt::endl << (allMet ? "Every target met." : "A target was missed.") << Qt::endl;
  // A missed target gives exit code 1, the same as a failure, so a calling script can test for it.
  return allMet ? 0 : 1;
}
