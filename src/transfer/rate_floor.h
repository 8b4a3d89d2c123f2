// The least rate at which an answer must come: over every window of the stall time-out, so
// that a trickle cannot hold a run for hours where a stall could not.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class Rate_Floor {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` bytes a second on average over each `window` from `start` on; 0: no floor.
  Rate_Floor(int64_t rate, std::chrono::milliseconds window, Clock::time_point start);

  // `bytes` arrived at `now` (never before the last call's `now`).
  void Add(int64_t bytes, Clock::time_point now);
  // A whole window has passed since the start, and the one that ends at `now` brought fewer
  // bytes than the floor asks for. The window is judged in parts of a 64th of it, each whole
  // part that it touches counted in, so that it is never judged below what it brought.
  bool Below(Clock::time_point now);
  // Not one byte in the window that ends at `now`, a whole window after the start: a stall.
  bool Silent(Clock::time_point now);

 private:
  static constexpr int64_t PARTS = 64;

  // Moves to the part of `now`, emptying those passed.
  void Advance(Clock::time_point now);
  // The bytes of the parts that the window ending at `now` touches.
  int64_t In_Window(Clock::time_point now);

  int64_t rate_;
  int64_t window_ms_;
  int64_t part_ms_;
  Clock::time_point start_;
  int64_t current_ = 0;  // the part `now` is in, counted from the start
  // A window touches at most PARTS + 2 parts.
  std::array<int64_t, PARTS + 2> parts_{};
};
