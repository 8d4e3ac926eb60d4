// kesto-cli on a terminal: runs in a pseudo-terminal of a given size, everything the program
// wrote replayed through a model of the terminal's screen. After the run the screen and its
// scrollback must hold exactly the lines of the same run redirected (no stale progress line
// left anywhere), no progress line may ever have been wider than the terminal, and the
// colours follow the boxes' fates (and NO_COLOR).

#include "cli/cli_fixture.h"
#include "cli/terminal_screen.h"
#include "records/report_fixture.h"

#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <string>

#if defined(Q_OS_LINUX)
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#define KESTO_HAVE_PTY 1
extern char** environ;
#endif

namespace kesto::test {
namespace {

// A line of the live area or a redirected run's progress line: "KESTO: 3 program ...".
const QRegularExpression kProgressLine(QStringLiteral("^KESTO: \\d+ (program|verify) "));

struct Size {
  int columns;
  int rows;
};

struct PtyRun {
  bool finished = false;
  int exitCode = -1;
  QByteArray output;                // everything written to the terminal
  std::vector<qsizetype> resizedAt;  // for each resize done, the bytes of `output` written before it
};

// A resize of the terminal during a run: once `when` says yes to the output so far and to
// where the one before happened (0 for the first), the terminal becomes `to`.
struct Resize {
  std::function<bool(const QByteArray& output, qsizetype since)> when;
  Size to;
};

#ifdef KESTO_HAVE_PTY
// Reads what is waiting on the terminal's master side without blocking.
void Drain(int master, QByteArray& output) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Whether the stopped program's window thread was waiting for events (or sleeping): then it
// is not between reading the terminal's size and writing what it drew for that size.
bool WindowThreadIdle(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/task/%1/syscall").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const long number = QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 0).toLong();
  const long idle[] = {
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_epoll_wait
      SYS_epoll_wait,
#endif
      SYS_ppoll, SYS_epoll_pwait, SYS_clock_nanosleep, SYS_nanosleep};
  return std::find(std::begin(idle), std::end(idle), number) != std::end(idle);
}

// What a child needs to run kesto-cli, made before the fork (the test program has threads):
// its arguments, and this program's environment less the variables that begin as one of
// `dropped`, with TERM=xterm and `extra`.
struct ChildExec {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  ChildExec(const QStringList& arguments, const std::vector<std::string>& dropped, const QStringList& extra) {
    args.emplace_back(KESTO_CLI_PATH);
    for (const QString& a : arguments) args.push_back(a.toStdString());
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (std::none_of(dropped.begin(), dropped.end(), [&](const std::string& d) { return entry.rfind(d, 0) == 0; }))
        env.push_back(entry);
    }
    env.emplace_back("TERM=xterm");
    for (const QString& e : extra) env.push_back(e.toStdString());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ChildExec(const ChildExec&) = delete;
  ChildExec& operator=(const ChildExec&) = delete;
};

// Runs kesto-cli with `args` in `dir` on a new pseudo-terminal of `size`. Once the next of
// `resizes` says yes to the output so far, the program is stopped, at a moment when it is not
// drawing, everything it wrote is read, the terminal takes that resize's size (the kernel
// sends SIGWINCH) and the program goes on: the model can take each resize at exactly the
// place in the output where it happened.
PtyRun RunInPty(const QStringList& args, const QString& dir, Size size, const QStringList& environment,
                const std::vector<Resize>& resizes = {}) {
  // Everything the child needs is made before the fork (the test program has threads).
  const ChildExec exec(args, {"NO_COLOR=", "TERM="}, environment);
  const std::string folder = dir.toStdString();

  PtyRun run;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.columns);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) {
    if (chdir(folder.c_str()) == 0) execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  // Stops the program; resizes when it was idle. False when it has ended instead.
  const auto tryResize = [&](Size resizeTo) {
    kill(pid, SIGSTOP);
    int status = 0;
    if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
      run.finished = WIFEXITED(status);
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    if (WindowThreadIdle(pid)) {
      // A read that finds nothing first takes in what the kernel still holds of its writes.
      Drain(master, run.output);
      run.resizedAt.push_back(run.output.size());
      winsize resized{};
      resized.ws_col = static_cast<unsigned short>(resizeTo.columns);
      resized.ws_row = static_cast<unsigned short>(resizeTo.rows);
      ioctl(master, TIOCSWINSZ, &resized);
    }
    kill(pid, SIGCONT);
    return true;
  };

  constexpr int kLimitMs = 120000;  // a hung program, not a slow machine
  int waitedMs = 0;
  bool ended = false;
  while (!ended) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0)
        run.output.append(buffer, n);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        break;  // EIO: the program has closed the terminal
    } else if ((waitedMs += 20) > kLimitMs) {
      kill(pid, SIGKILL);
      break;
    }
    const std::size_t done = run.resizedAt.size();
    if (done < resizes.size() && resizes[done].when(run.output, done == 0 ? 0 : run.resizedAt.back()) &&
        !tryResize(resizes[done].to))
      ended = true;
  }
  Drain(master, run.output);
  close(master);
  if (!ended) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.finished = WIFEXITED(status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

// Runs kesto-cli like RunInPty, but with one of its streams (`pipedFd`: 1 standard output,
// 2 standard error) a pipe instead of the terminal; what it wrote there is `piped`.
struct SplitRun {
  PtyRun terminal;
  QByteArray piped;
};
SplitRun RunWithOneStreamPiped(const QStringList& args, const QString& dir, Size size, int pipedFd) {
  const ChildExec exec(args, {"NO_COLOR=", "TERM=", "COLUMNS="}, {});
  const std::string folder = dir.toStdString();

  SplitRun run;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.columns);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return run;
  }
  if (pid == 0) {
    if (dup2(pipeFds[1], pipedFd) >= 0 && chdir(folder.c_str()) == 0) execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  const int piped = pipeFds[0];
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(piped, F_SETFL, fcntl(piped, F_GETFL) | O_NONBLOCK);

  constexpr int kLimitMs = 120000;  // a hung program, not a slow machine
  int waitedMs = 0;
  bool terminalOpen = true, pipeOpen = true;
  while (terminalOpen || pipeOpen) {
    pollfd p[2] = {{terminalOpen ? master : -1, POLLIN, 0}, {pipeOpen ? piped : -1, POLLIN, 0}};
    const int ready = poll(p, 2, 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && (waitedMs += 20) > kLimitMs) {
      kill(pid, SIGKILL);
      break;
    }
    const auto take = [](int fd, QByteArray& into) {
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) into.append(buffer, n);
      return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));  // false: closed (EIO on the terminal)
    };
    if (terminalOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) terminalOpen = take(master, run.terminal.output);
    if (pipeOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) pipeOpen = take(piped, run.piped);
  }
  close(master);
  close(piped);
  int status = 0;
  waitpid(pid, &status, 0);
  run.terminal.finished = WIFEXITED(status);
  run.terminal.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The lines to compare: the changing time figures made equal, sorted (the boxes' lines
// come in the order their threads ran).
// The lines in an order and spacing that a terminal's and a redirected run share: on a
// terminal an error text too wide for its table row goes on indented lines of its own, here
// joined to its row again.
QStringList Comparable(const QStringList& shown) {
  static const QRegularExpression elapsed(QStringLiteral("^Time elapsed: [\\d.]+ m?s\\.$"));
  static const QRegularExpression below(QStringLiteral("^ {5}\\S"));
  static const QRegularExpression spaces(QStringLiteral(" +"));
  QStringList lines;
  for (QString l : shown) {
    l.replace(elapsed, QStringLiteral("Time elapsed: N."));
    if (below.match(l).hasMatch() && !lines.isEmpty())
      lines.last() += QLatin1Char(' ') + l;
    else
      lines << l;
  }
  for (QString& l : lines) l.replace(spaces, QStringLiteral(" "));
  lines.sort();
  return lines;
}

class CliTerminalTest : public CliProcessTest {
 protected:
  // `run IMAGE --bench BENCH` with its own settings and daily logs (`tag`).
  QStringList runArgs(const QString& image, const QString& bench, const QString& tag) const {
    return {QStringLiteral("run"), image, QStringLiteral("--bench"), bench, QStringLiteral("--settings"),
            path(tag + QStringLiteral(".ini")), QStringLiteral("--log-dir"), path(tag + QStringLiteral("-logs"))};
  }

  // The lines of the same run redirected, its progress lines left out.
  QStringList redirectedLines(const QString& image, const QString& bench) const {
    const Result r = run(runArgs(image, bench, QStringLiteral("piped")));
    EXPECT_TRUE(r.finished);
    QStringList lines = r.out.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    lines.removeIf([](const QString& l) { return kProgressLine.match(l).hasMatch(); });
    return lines;
  }

  // Replays the run on a model of the terminal (with the resizes done) and checks what it
  // shows.
  static TerminalScreen Replay(const PtyRun& run, Size size, const std::vector<Resize>& resizes = {}) {
    TerminalScreen screen(size.columns, size.rows);
    qsizetype fed = 0;
    for (std::size_t i = 0; i < run.resizedAt.size(); ++i) {
      screen.feed(QString::fromUtf8(run.output.mid(fed, run.resizedAt[i] - fed)));
      fed = run.resizedAt[i];
      screen.resize(resizes[i].to.columns, resizes[i].to.rows);
    }
    screen.feed(QString::fromUtf8(run.output.mid(fed)));
    return screen;
  }
};

// Ten boxes, one failing its write, one its verify: at every size the live area was drawn,
// no progress line was ever wider than the terminal or left behind, and the screen holds
// the redirected run's lines, table included.
TEST_F(CliTerminalTest, LiveDisplayFitsEveryTerminalAndLeavesNothingBehind) {
  QStringList devices;
  for (int i = 0; i < 10; ++i) devices << QString();
  devices[3] = QStringLiteral("UnplugAfterWrites=20");
  devices[7] = QStringLiteral("StuckBytes=0x12A:0x0A");
  const QString bench = write(QStringLiteral("ten.ini"), InstantBench(devices));
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QStringList expected = redirectedLines(image, bench);
  ASSERT_TRUE(expected.contains(QStringLiteral("Passed 8 of 10 boxes. Yield: pass 8, fail 1, total 9.")));

  const struct {
    Size size;
    bool summary;  // the boxes do not all fit: some are counted on a summary line
  } cases[] = {{{60, 10}, true}, {{80, 24}, false}, {{200, 50}, false}};
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.columns << "x" << c.size.rows);
    const PtyRun pty = RunInPty(runArgs(image, bench, QStringLiteral("pty%1").arg(tag++)), dir_.path(), c.size, {});
    ASSERT_TRUE(pty.finished);
    EXPECT_EQ(pty.exitCode, 1);
    const TerminalScreen screen = Replay(pty, c.size);
    EXPECT_EQ(screen.problems(), QStringList());
    EXPECT_EQ(Comparable(screen.lines()), Comparable(expected));

    int barLines = 0, red = 0, green = 0, summaries = 0;
    for (const TerminalScreen::EndedRow& row : screen.endedRows()) {
      if (row.text.startsWith(QLatin1String("... "))) ++summaries;
      if (!kProgressLine.match(row.text).hasMatch()) continue;
      ++barLines;
      EXPECT_FALSE(row.wrapped) << row.text.toStdString();
      EXPECT_LE(row.text.size(), c.size.columns);
      if (row.text.contains(QLatin1String(" FAILED "))) {
        EXPECT_EQ(row.colour, 31) << row.text.toStdString();
        ++red;
      }
      if (row.text.contains(QLatin1String(" done "))) {
        EXPECT_EQ(row.colour, 32) << row.text.toStdString();
        ++green;
      }
      // Percent and blocks are always there; the bar, the rate, the times and the time left
      // when the width allows.
      EXPECT_TRUE(row.text.contains(QRegularExpression(QStringLiteral(" \\d+%\\s+\\d+/32")))) << row.text.toStdString();
      if (c.size.columns >= 200) {
        EXPECT_TRUE(row.text.contains(QRegularExpression(QStringLiteral("KiB/s  \\d+:\\d\\d")))) << row.text.toStdString();
      }
    }
    EXPECT_GT(barLines, 0);
    // The final table fits the width: no row of it wraps, an error text too long for its
    // row goes below it, broken between words.
    const auto& ended = screen.endedRows();
    const auto header = std::find_if(ended.begin(), ended.end(), [](const TerminalScreen::EndedRow& r) {
      return r.text.startsWith(QLatin1String("Box  Location  Chip"));
    });
    ASSERT_NE(header, ended.end());
    int below = 0;
    for (auto row = header; row != ended.end(); ++row) {
      EXPECT_FALSE(row->wrapped) << row->text.toStdString();
      if (row->text.startsWith(QLatin1String("     "))) ++below;
    }
    EXPECT_EQ(below > 0, c.size.columns < 120) << "the verify error's text beside its row only when it fits";
    EXPECT_GT(red, 0) << "the failed boxes";
    EXPECT_GT(green, 0) << "the boxes whose phase went well";
    EXPECT_EQ(summaries > 0, c.summary);
  }
}

// NO_COLOR: the same live display, in no colour at all.
TEST_F(CliTerminalTest, NoColourWhenAskedNotTo) {
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QStringLiteral("StuckBytes=0x12A:0x0A")}));
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const Size size{80, 24};
  const PtyRun pty = RunInPty(runArgs(image, bench, QStringLiteral("pty")), dir_.path(), size, {QStringLiteral("NO_COLOR=1")});
  ASSERT_TRUE(pty.finished);
  EXPECT_EQ(pty.exitCode, 1);
  EXPECT_FALSE(QString::fromUtf8(pty.output).contains(QRegularExpression(QStringLiteral("\x1b\\[[0-9;]*m"))));
  EXPECT_TRUE(pty.output.contains("\x1b[2K")) << "the live area was drawn";
  const TerminalScreen screen = Replay(pty, size);
  EXPECT_EQ(screen.problems(), QStringList());
  EXPECT_TRUE(std::any_of(screen.endedRows().begin(), screen.endedRows().end(),
                          [](const TerminalScreen::EndedRow& r) { return r.text.contains(QLatin1String(" FAILED ")); }));
  EXPECT_EQ(Comparable(screen.lines()), Comparable(redirectedLines(image, bench)));
}

// The terminal resized while the boxes' lines are on it: made narrower (the terminal wraps
// each of them over two rows), made smaller in both directions (tmux drops the rows under
// the cursor, reflows the others and pushes the top ones into its scrollback), then larger
// again (it takes rows back from the scrollback). Nothing of any live area stays behind, on
// the screen or in the scrollback, and the next drawing fits the new size. The program is
// stopped for each resize, so the model takes it at the place where it happened. Every box
// waits for an acknowledgement that never comes (3 s), which keeps the run going until the
// test has seen the live area, each box's line with its bar as long as the width allows:
// 60 columns wrap every line of a wider terminal, 13 rows for a 10-row screen.
TEST_F(CliTerminalTest, ResizeMidRunLeavesNothingBehind) {
  const QString stuck = QStringLiteral("NoWriteAckFromBlock=10");
  const QString bench = write(QStringLiteral("six.ini"), InstantBench({stuck, stuck, stuck, stuck, stuck, stuck}));
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QStringList expected = redirectedLines(image, bench);
  // The stuck box's live line, at whatever width.
  static const QRegularExpression stuckBoxLine(QStringLiteral("KESTO: 5 program [^\r\n]*10/32"));
  const auto stuckBoxShown = [](const QByteArray& out, qsizetype) { return stuckBoxLine.match(QString::fromUtf8(out)).hasMatch(); };
  // The live area drawn again since the last resize (at the new size).
  const auto redrawnSince = [](const QByteArray& out, qsizetype since) {
    return out.indexOf("KESTO: 5 program", since) >= 0;
  };
  const struct {
    const char* name;
    Size before;
    std::vector<Resize> resizes;
  } cases[] = {
      {"80x24 to 50x24", {80, 24}, {{stuckBoxShown, {50, 24}}}},
      {"200x50 to 60x10", {200, 50}, {{stuckBoxShown, {60, 10}}}},
      {"80x24 to 60x10 to 200x50", {80, 24}, {{stuckBoxShown, {60, 10}}, {redrawnSince, {200, 50}}}},
  };
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PtyRun pty = RunInPty(runArgs(image, bench, QStringLiteral("pty%1").arg(tag++)), dir_.path(), c.before, {}, c.resizes);
    ASSERT_TRUE(pty.finished);
    EXPECT_EQ(pty.exitCode, 1);
    // The box waits 3 s for its acknowledgement: the live area is there long enough.
    ASSERT_EQ(pty.resizedAt.size(), c.resizes.size()) << "the live area was not seen for every resize:\n"
                                                      << pty.output.toStdString();

    const TerminalScreen screen = Replay(pty, c.before, c.resizes);
    EXPECT_EQ(screen.problems(), QStringList());
    EXPECT_EQ(Comparable(screen.lines()), Comparable(expected)) << screen.lines().join(QLatin1Char('\n')).toStdString();
    // The last drawing (after a message line that followed the resize) fits the new width.
    const auto& ended = screen.endedRows();
    const auto last = std::find_if(ended.rbegin(), ended.rend(),
                                   [](const TerminalScreen::EndedRow& r) { return kProgressLine.match(r.text).hasMatch(); });
    ASSERT_NE(last, ended.rend());
    EXPECT_FALSE(last->wrapped) << last->text.toStdString();
    EXPECT_LE(last->text.size(), c.resizes.back().to.columns) << last->text.toStdString();
    EXPECT_TRUE(last->text.startsWith(QLatin1String("KESTO: 5 program FAILED"))) << last->text.toStdString();
  }
}

// "--json -": the JSON lines take standard output, and the display goes to standard error
// as that stream allows: standard error a terminal (standard output a pipe) gets the live
// area, in colour and at the terminal's width; standard error a pipe (standard output the
// terminal) gets plain lines, no sequence at all. What standard output is decides neither.
TEST_F(CliTerminalTest, JsonToStandardOutputLeavesTheDisplayToWhatStandardErrorIs) {
  const QString bench = write(QStringLiteral("four.ini"), InstantBench({QString(), QString(), QString(), QString()}));
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const Size size{56, 24};
  const auto jsonLines = [](const QByteArray& bytes) {
    QStringList lines = QString::fromUtf8(bytes).remove(QLatin1Char('\r')).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& l : lines) {
      QJsonParseError error{};
      EXPECT_TRUE(QJsonDocument::fromJson(l.toUtf8(), &error).isObject()) << l.toStdString();
    }
    return lines.size();
  };
  const QStringList args = runArgs(image, bench, QStringLiteral("split")) + QStringList{QStringLiteral("--json"), QStringLiteral("-")};
  {
    SCOPED_TRACE("standard error the terminal");
    const SplitRun r = RunWithOneStreamPiped(args, dir_.path(), size, STDOUT_FILENO);
    ASSERT_TRUE(r.terminal.finished);
    EXPECT_EQ(r.terminal.exitCode, 0);
    EXPECT_EQ(jsonLines(r.piped), 4);
    EXPECT_TRUE(r.terminal.output.contains("\x1b[2K")) << "the live area was drawn";
    EXPECT_TRUE(QString::fromUtf8(r.terminal.output).contains(QRegularExpression(QStringLiteral("\x1b\\[3[12]m")))) << "in colour";
    const TerminalScreen screen = Replay(r.terminal, size);
    EXPECT_EQ(screen.problems(), QStringList());
    int barLines = 0;
    for (const TerminalScreen::EndedRow& row : screen.endedRows()) {
      if (!kProgressLine.match(row.text).hasMatch()) continue;
      ++barLines;
      EXPECT_FALSE(row.wrapped) << "cut to the terminal's width: " << row.text.toStdString();
    }
    EXPECT_GT(barLines, 0);
    EXPECT_TRUE(screen.lines().contains(QStringLiteral("Passed 4 of 4 boxes. Yield: pass 4, fail 0, total 4.")))
        << screen.lines().join(QLatin1Char('\n')).toStdString();
  }
  {
    SCOPED_TRACE("standard error a pipe");
    const SplitRun r = RunWithOneStreamPiped(args, dir_.path(), size, STDERR_FILENO);
    ASSERT_TRUE(r.terminal.finished);
    EXPECT_EQ(r.terminal.exitCode, 0);
    EXPECT_EQ(jsonLines(r.terminal.output), 4);
    EXPECT_FALSE(r.piped.contains('\x1b')) << r.piped.toStdString();
    EXPECT_TRUE(r.piped.contains("Passed 4 of 4 boxes.")) << r.piped.toStdString();
  }
}

// kesto-cli report on a terminal without COLUMNS: its text takes the terminal's width.
TEST_F(CliTerminalTest, ReportTextFitsTheTerminal) {
  WriteStation(path(QStringLiteral("records.sqlite")), HandStation());
  qunsetenv("COLUMNS");
  for (const int columns : {44, 100}) {
    const PtyRun pty = RunInPty({QStringLiteral("report"), QStringLiteral("--records"), path(QStringLiteral("records.sqlite")),
                                 QStringLiteral("--by"), QStringLiteral("work-order")},
                                dir_.path(), {columns, 24}, {});
    ASSERT_TRUE(pty.finished);
    EXPECT_EQ(pty.exitCode, 0);
    const QString out = QString::fromUtf8(pty.output);
    EXPECT_TRUE(out.contains(QStringLiteral("71.43 %"))) << out.toStdString();
    int widest = 0;
    for (QString line : out.split(QLatin1Char('\n'))) {
      line.remove(QLatin1Char('\r'));
      widest = std::max(widest, static_cast<int>(line.size()));
    }
    EXPECT_LE(widest, columns) << out.toStdString();
    EXPECT_GT(widest, columns - 20) << out.toStdString();
  }
}

#else
TEST(CliTerminalTest, LiveDisplay) { GTEST_SKIP() << "the live display is tested on Linux pseudo-terminals"; }
#endif

}  // namespace
}  // namespace kesto::test
