/*
 * Hands out an empty guard and passes a stop on, skipping a null pointer.
 */
#include "keepawake/keepawake.hpp"

namespace quorvane::keepawake {

Guard Start() { return Guard{}; }

void Stop(Guard* guard) {
  if (guard) guard->Stop();
}

}  // namespace quorvane::keepawake
