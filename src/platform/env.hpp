// The process environment behind one lock. Several parts of the system set variables
// while other threads read them; raw setenv/getenv are not safe then, so all code
// reads and writes variables through these functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform::env {

std::optional<std::string> Lookup(std::string_view name);
// The value, or empty text when unset.
std::string Get(std::string_view name);
// Setting or unsetting TZ also applies the zone to local times from then on.
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);
// A snapshot of the whole environment as "NAME=value" entries (for child processes).
std::vector<std::string> Environ();

// Sets variables for the life of the object and restores the previous values after
// (tests).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::string_view name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // nullopt unsets the variable.
  void Set(std::string_view name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvane::platform::env
