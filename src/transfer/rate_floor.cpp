#include "transfer/rate_floor.h"

#include <algorithm>

Rate_Floor::Rate_Floor(int64_t rate, std::chrono::milliseconds window, Clock::time_point start)
    : rate_(rate),
      window_ms_(std::max<int64_t>(window.count(), 1)),
      part_ms_((window_ms_ + PARTS - 1) / PARTS),
      start_(start) {}

void Rate_Floor::Advance(Clock::time_point now) {
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  const int64_t part = std::max<int64_t>(elapsed, 0) / part_ms_;
  const int64_t size = static_cast<int64_t>(parts_.size());
  for (int64_t next = current_ + 1; next <= part && next <= current_ + size; ++next) {
    parts_[static_cast<size_t>(next % size)] = 0;
  }
  current_ = std::max(current_, part);
}

void Rate_Floor::Add(int64_t bytes, Clock::time_point now) {
  Advance(now);
  parts_[static_cast<size_t>(current_ % static_cast<int64_t>(parts_.size()))] += bytes;
}

int64_t Rate_Floor::In_Window(Clock::time_point now) {
  Advance(now);
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  const int64_t first = std::max<int64_t>(elapsed - window_ms_, 0) / part_ms_;
  int64_t bytes = 0;
  for (int64_t part = first; part <= current_; ++part) {
    bytes += parts_[static_cast<size_t>(part % static_cast<int64_t>(parts_.size()))];
  }
  return bytes;
}

bool Rate_Floor::Below(Clock::time_point now) {
  if (rate_ <= 0 || now - start_ < std::chrono::milliseconds(window_ms_)) return false;
  // In whole bytes: the floor over the window, rounded down.
  return In_Window(now) < rate_ * window_ms_ / 1000;
}

bool Rate_Floor::Silent(Clock::time_point now) {
  if (rate_ <= 0 || now - start_ < std::chrono::milliseconds(window_ms_)) return false;
  return In_Window(now) == 0;
}
