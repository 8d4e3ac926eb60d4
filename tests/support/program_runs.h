#pragma once
// Many runs of one program: several at once in a row each, or killed at random moments.
// Every process is started from the calling thread (a process is never started from another
// thread of a test).

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace kesto::test {

// What one of the programs of RunAtOnce went through.
struct ProgramRow {
  int runs = 0;          // ended
  QStringList problems;  // what `judge` said of the runs it did not take
};

// Starts `program` with `args` once in each of `workingDirs` at a time, each starting its next
// run when its last one ends, until each has ended `runsEach` runs or `limitMs` has passed.
// `judge` looks at each ended run: an empty text takes it, any other text (never empty) says
// what was wrong with it. One row for each working folder, in their order.
inline std::vector<ProgramRow> RunAtOnce(const QString& program, const QStringList& args,
                                         const QStringList& workingDirs, int runsEach,
                                         const std::function<QString(QProcess&)>& judge, int limitMs = 600000) {
  const auto count = static_cast<std::size_t>(workingDirs.size());
  std::vector<ProgramRow> rows(count);
  std::vector<std::unique_ptr<QProcess>> running(count);
  const auto start = [&](std::size_t i) {
    running[i] = std::make_unique<QProcess>();
    running[i]->setWorkingDirectory(workingDirs[static_cast<qsizetype>(i)]);
    running[i]->start(program, args);
  };
  std::size_t left = 0;
  for (std::size_t i = 0; i < count && runsEach > 0; ++i) {
    start(i);
    ++left;
  }
  QElapsedTimer bound;
  bound.start();
  while (left > 0 && bound.elapsed() < limitMs) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!running[i] || !running[i]->waitForFinished(5)) continue;
      if (const QString problem = judge(*running[i]); !problem.isEmpty()) rows[i].problems << problem;
      if (++rows[i].runs < runsEach) {
        start(i);
      } else {
        running[i].reset();
        --left;
      }
    }
  }
  for (auto& p : running) {
    if (!p) continue;
    p->kill();
    p->waitForFinished();
  }
  return rows;
}

// Starts `program` with `args` in `workingDir` `times` times, one after another, each killed
// (SIGKILL on Unix) unless it has ended `at(random)` milliseconds after it started. False when
// a start failed.
inline bool KillAtRandomMoments(const QString& program, const QStringList& args, const QString& workingDir,
                                int times, std::mt19937& random, const std::function<qint64(std::mt19937&)>& at) {
  for (int i = 0; i < times; ++i) {
    QProcess p;
    p.setWorkingDirectory(workingDir);
    p.start(program, args);
    if (!p.waitForStarted()) return false;
    p.waitForFinished(static_cast<int>(at(random)));
    if (p.state() != QProcess::NotRunning) p.kill();
    p.waitForFinished();
  }
  return true;
}

}  // namespace kesto::test
