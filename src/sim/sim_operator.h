#pragma once
// The simulated operator of a bench (`[Bench] OperatorSwapMs`): one person who goes round the
// boxes in list order, and at each box, once the run has given its verdict (an LED lit), takes
// out the finished chip and puts in a blank one (erased flash), needing OperatorSwapMs per
// chip. At the bench's start the operator first loads every socket (OperatorSwapMs per chip,
// with no verdict to wait for). Then it works in one of two ways (`[Bench] OperatorMode`):
//
// - Gang (the default): when every box holds a blank chip, the operator presses PROGRAM on the
//   box where the round ended and holds it for that box's PressButtonForMs, then starts the
//   next round at the first box: load all, PROGRAM, wait.
// - Independent: right after each swap (the loading included) the operator presses that box's
//   PROGRAM, held for its PressButtonForMs, and goes on to the next box, where it waits for
//   that box's verdict alone; after the last box it starts again at the first. The swap time
//   is all the operator's time a chip (out, in, PROGRAM): the button is held while the
//   operator turns to the next box. A box's chip is swapped again only once its last press
//   has been let go.
//
// Only boxes that are plugged in with a chip in the socket are in the round; a box pulled out
// (or emptied) is passed by, and a box in the round that gives no verdict holds the operator
// at it, as it would a person.
//
// Time is the program's tick count (base/ticks.h) since the bench started, as for the bench
// file's PressButtonAfterMs: nothing runs on its own. Each box tells the operator what it
// shows (a verdict, being plugged or emptied) and asks it, whenever the box is used, whether
// its chip has been swapped and whether its button is held; the operator works its schedule
// up to that moment. The operator's lock is taken under a box's lock and never the other way
// round: it never calls a box.

#include <cstdint>
#include <mutex>
#include <vector>

namespace kesto {

enum class SimOperatorMode { Gang, Independent };

class SimOperator {
 public:
  struct Box {
    std::uint32_t locationId = 0;
    bool present = false;  // plugged in, with a chip in the socket
    int pressForMs = 300;  // how long a press of its button is held
  };

  // `swapMs` >= 1; boxes in list order.
  SimOperator(int swapMs, std::vector<Box> boxes, SimOperatorMode mode = SimOperatorMode::Gang);

  // All times are milliseconds of the tick count since the bench started.
  // The box lit its pass or fail LED: the run's verdict on its chip.
  void verdict(std::uint32_t locationId, std::int64_t atMs);
  void setPresent(std::uint32_t locationId, bool present, std::int64_t atMs);
  // True once for each swap of that box's chip finished by `atMs` and not taken yet: the box
  // then holds a blank chip. The box takes it while its socket has no power.
  bool takeSwap(std::uint32_t locationId, std::int64_t atMs);
  // The operator holds that box's PROGRAM button down at `atMs`.
  bool holdsButton(std::uint32_t locationId, std::int64_t atMs);

  int swapMs() const { return swapMs_; }
  SimOperatorMode mode() const { return mode_; }
  // Chips swapped by `atMs` (the first loading included) and presses begun, for tests and
  // the benchmark.
  long long swapsDone(std::int64_t atMs);
  long long presses(std::int64_t atMs);
  // Independent mode: each box run's time from the operator's press of its PROGRAM to the
  // box's verdict (the first one after the press), in the order of the verdicts; for the
  // benchmark.
  struct RunTime {
    std::uint32_t locationId = 0;
    std::int64_t ms = 0;
    bool operator==(const RunTime&) const = default;
  };
  std::vector<RunTime> runTimes();

 private:
  enum class Step { AtBox, Pressing };
  int indexOf(std::uint32_t locationId) const;
  void advance(std::int64_t nowMs);  // under m_
  void advanceGang(std::int64_t nowMs);
  void advanceIndependent(std::int64_t nowMs);

  const int swapMs_;
  const SimOperatorMode mode_;
  std::mutex m_;
  std::vector<Box> boxes_;
  std::vector<long long> verdicts_;      // verdicts given by each box
  std::vector<std::int64_t> verdictAt_;  // the last one's time
  std::vector<long long> seen_;          // verdicts each box had given when the last press began
                                         // (independent: the last press of that box)
  std::vector<long long> swapped_;       // swaps finished at each box
  std::vector<long long> taken_;         // of those, taken by the box
  Step step_ = Step::AtBox;  // gang
  bool loading_ = true;  // the first round: the sockets are loaded, no verdict awaited
  int at_ = 0;           // the box the operator is at (AtBox)
  int lastSwapped_ = -1; // the box of the round's last swap: where PROGRAM is pressed
  std::int64_t freeAt_ = 0;   // when the operator finished the last thing done
  std::int64_t pressAt_ = 0;  // Pressing: the press began then, held until pressUntil_
  std::int64_t pressUntil_ = 0;
  int pressBox_ = -1;
  // Independent: each box's last press, held from boxPressAt_ until boxPressUntil_.
  std::vector<std::int64_t> boxPressAt_;
  std::vector<std::int64_t> boxPressUntil_;
  std::vector<RunTime> runTimes_;
  long long swapCount_ = 0;
  long long pressCount_ = 0;
};

}  // namespace kesto
