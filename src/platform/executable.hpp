// Facts about the running program.
#pragma once

#include <string>

namespace quorvane::platform {

// Absolute path of the running executable; empty when the system cannot tell.
std::string ExecutablePath();

}  // namespace quorvane::platform
