// Keeps the machine awake while an agent run is active.
//
// A guard holds at most one keep-awake process. On this platform no such process is
// started: Start returns an empty guard, and Stop on it does nothing.
#pragma once

namespace quorvane::keepawake {

class Guard {
 public:
  Guard() = default;
  Guard(Guard&&) = default;
  Guard& operator=(Guard&&) = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // True when the guard holds no keep-awake process.
  bool Empty() const { return true; }
  // Ends the held process, waits for it and empties the guard; nothing for an empty one.
  void Stop() {}
};

// Begins keeping the machine awake.
Guard Start();

// Stops the guard; an absent (null) or empty guard is left alone.
void Stop(Guard* guard);

}  // namespace quorvane::keepawake
