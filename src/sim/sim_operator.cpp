#include "sim/sim_operator.h"

#include <algorithm>

namespace kesto {

SimOperator::SimOperator(int swapMs, std::vector<Box> boxes, SimOperatorMode mode)
    : swapMs_(std::max(1, swapMs)),
      mode_(mode),
      boxes_(std::move(boxes)),
      verdicts_(boxes_.size(), 0),
      verdictAt_(boxes_.size(), 0),
      seen_(boxes_.size(), 0),
      swapped_(boxes_.size(), 0),
      taken_(boxes_.size(), 0),
      boxPressAt_(boxes_.size(), 0),
      boxPressUntil_(boxes_.size(), 0) {
  for (Box& b : boxes_) b.pressForMs = std::max(1, b.pressForMs);
}

int SimOperator::indexOf(std::uint32_t locationId) const {
  for (std::size_t i = 0; i < boxes_.size(); ++i)
    if (boxes_[i].locationId == locationId) return static_cast<int>(i);
  return -1;
}

void SimOperator::advance(std::int64_t nowMs) {
  // Without a box in the round there is nothing to do, and no press.
  if (std::none_of(boxes_.begin(), boxes_.end(), [](const Box& b) { return b.present; })) return;
  if (mode_ == SimOperatorMode::Independent) advanceIndependent(nowMs);
  else advanceGang(nowMs);
}

void SimOperator::advanceIndependent(std::int64_t nowMs) {
  const int n = static_cast<int>(boxes_.size());
  // At least one box is in the round: every pass through it either returns or takes a swap's
  // time, so this ends.
  for (;;) {
    if (at_ >= n) {
      at_ = 0;
      loading_ = false;
    }
    const auto i = static_cast<std::size_t>(at_);
    if (!boxes_[i].present) {
      ++at_;
      continue;
    }
    std::int64_t start = freeAt_;
    if (!loading_) {
      if (verdicts_[i] == seen_[i]) return;  // waiting at this box for its own verdict
      // Its button let go before its chip is touched again, so the button watch sees a new
      // press after the swap (a round of one box, or a swap shorter than the press).
      start = std::max({start, verdictAt_[i], boxPressUntil_[i]});
    }
    const std::int64_t done = start + swapMs_;
    if (nowMs < done) return;  // swapping
    ++swapped_[i];
    ++swapCount_;
    // PROGRAM of this box at once; the verdicts that count for it are those of this press's run.
    boxPressAt_[i] = done;
    boxPressUntil_[i] = done + boxes_[i].pressForMs;
    seen_[i] = verdicts_[i];
    ++pressCount_;
    freeAt_ = done;
    ++at_;
  }
}

void SimOperator::advanceGang(std::int64_t nowMs) {
  const int n = static_cast<int>(boxes_.size());
  for (;;) {
    if (step_ == Step::Pressing) {
      if (nowMs < pressUntil_) return;
      step_ = Step::AtBox;
      loading_ = false;
      at_ = 0;
      freeAt_ = pressUntil_;
      continue;
    }
    if (at_ >= n) {
      // Every box of the round holds a blank chip: PROGRAM, where the operator stands. The
      // verdicts that count from now on are those of the run this press starts.
      const int box = lastSwapped_ >= 0 ? lastSwapped_ : 0;
      if (nowMs < freeAt_) return;
      step_ = Step::Pressing;
      pressBox_ = box;
      pressAt_ = freeAt_;
      pressUntil_ = pressAt_ + boxes_[static_cast<std::size_t>(box)].pressForMs;
      seen_ = verdicts_;
      lastSwapped_ = -1;
      ++pressCount_;
      continue;
    }
    const auto i = static_cast<std::size_t>(at_);
    if (!boxes_[i].present) {
      ++at_;
      continue;
    }
    std::int64_t start = freeAt_;
    if (!loading_) {
      if (verdicts_[i] == seen_[i]) return;  // waiting at this box for its verdict
      start = std::max(start, verdictAt_[i]);
    }
    const std::int64_t done = start + swapMs_;
    if (nowMs < done) return;  // swapping
    ++swapped_[i];
    ++swapCount_;
    freeAt_ = done;
    lastSwapped_ = at_;
    ++at_;
  }
}

void SimOperator::verdict(std::uint32_t locationId, std::int64_t atMs) {
  std::lock_guard<std::mutex> lock(m_);
  const int i = indexOf(locationId);
  if (i < 0) return;
  advance(atMs);
  const auto k = static_cast<std::size_t>(i);
  if (mode_ == SimOperatorMode::Independent && verdicts_[k] == seen_[k] && boxPressUntil_[k] > 0)
    runTimes_.push_back({locationId, atMs - boxPressAt_[k]});
  ++verdicts_[k];
  verdictAt_[k] = atMs;
}

void SimOperator::setPresent(std::uint32_t locationId, bool present, std::int64_t atMs) {
  std::lock_guard<std::mutex> lock(m_);
  const int i = indexOf(locationId);
  if (i < 0) return;
  advance(atMs);
  boxes_[static_cast<std::size_t>(i)].present = present;
}

bool SimOperator::takeSwap(std::uint32_t locationId, std::int64_t atMs) {
  std::lock_guard<std::mutex> lock(m_);
  const int i = indexOf(locationId);
  if (i < 0) return false;
  advance(atMs);
  const auto k = static_cast<std::size_t>(i);
  if (taken_[k] >= swapped_[k]) return false;
  taken_[k] = swapped_[k];
  return true;
}

bool SimOperator::holdsButton(std::uint32_t locationId, std::int64_t atMs) {
  std::lock_guard<std::mutex> lock(m_);
  const int i = indexOf(locationId);
  if (i < 0) return false;
  advance(atMs);
  if (mode_ == SimOperatorMode::Independent) {
    const auto k = static_cast<std::size_t>(i);
    return atMs >= boxPressAt_[k] && atMs < boxPressUntil_[k];
  }
  return step_ == Step::Pressing && pressBox_ == i && atMs >= pressAt_ && atMs < pressUntil_;
}

long long SimOperator::swapsDone(std::int64_t atMs) {
  std::lock_guard<std::mutex> lock(m_);
  advance(atMs);
  return swapCount_;
}

std::vector<SimOperator::RunTime> SimOperator::runTimes() {
  std::lock_guard<std::mutex> lock(m_);
  return runTimes_;
}

long long SimOperator::presses(std::int64_t atMs) {
  std::lock_guard<std::mutex> lock(m_);
  advance(atMs);
  return pressCount_;
}

}  // namespace kesto
