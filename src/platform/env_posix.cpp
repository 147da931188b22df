/*
 * Puts the C environment behind one reader-writer lock: reads share it and copy the text out
 * before releasing it, changes hold it alone. ScopedEnv takes no lock itself, as the mutex is not
 * recursive.
 */
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "platform/env.hpp"

extern char** environ;

namespace quorvane::platform::env {
namespace {
std::shared_mutex& Mu() {
  // Never deleted, so destructors of static objects can still lock it at exit.
  static auto* m = new std::shared_mutex();
  return *m;
}
}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  std::shared_lock lk(Mu());
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(""); }

void Set(std::string_view name, std::string_view value) {
  std::unique_lock lk(Mu());
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  if (name == "TZ") ::tzset();
}

void Unset(std::string_view name) {
  std::unique_lock lk(Mu());
  ::unsetenv(std::string(name).c_str());
  if (name == "TZ") ::tzset();
}

std::vector<std::string> Environ() {
  std::shared_lock lk(Mu());
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice ends as it began: from 1, setting 2 then 3 saves 1 and
  // 2, and this restores 2, then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      env::Set(it->first, *it->second);
    } else {
      env::Unset(it->first);
    }
  }
}

void ScopedEnv::Set(std::string_view name, std::optional<std::string> value) {
  saved_.emplace_back(std::string(name), Lookup(name));
  if (value) {
    env::Set(name, *value);
  } else {
    env::Unset(name);
  }
}

}  // namespace quorvane::platform::env
