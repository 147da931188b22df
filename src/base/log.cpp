#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quorvane::base::log {
namespace {

struct LoggerState {
  std::mutex mu;
  std::string prefix = "[quorvane-core] ";
  FILE* out = stderr;
  bool owns_file = false;
  bool capture = false;
  std::string captured;
};

std::atomic<Forward> g_forward{nullptr};

LoggerState& State() {
  static auto* s = new LoggerState();  // used until process exit, also from static destructors
  return *s;
}

std::atomic<bool> g_debug{false};

void CloseFileLocked(LoggerState& s) {
  if (s.owns_file && s.out) std::fclose(s.out);
  s.owns_file = false;
}

}  // namespace

void SetPrefix(std::string prefix) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.prefix = std::move(prefix);
}

void UseStderr() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  CloseFileLocked(s);
  s.out = stderr;
  s.capture = false;
}

bool UseFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return false;
  auto& s = State();
  std::lock_guard lk(s.mu);
  CloseFileLocked(s);
  s.out = f;
  s.owns_file = true;
  s.capture = false;
  return true;
}

void UseCapture() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.capture = true;
  s.captured.clear();
}

std::string Captured() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  // A copy, so that the buffer keeps its room: a capture that grows again from nothing
  // reallocates (and copies) under the logger's lock many times over.
  std::string out = s.captured;
  s.captured.clear();
  return out;
}

void UseForward(Forward forward) {
  // Where the module shares the program's copy of this library (a tree that links the
  // packages as shared libraries), forwarding to it would call itself.
  g_forward = forward == &Print ? nullptr : forward;
}

void SetDebug(bool on) { g_debug = on; }
bool DebugEnabled() { return g_debug; }

void Print(std::string_view line) {
  if (Forward forward = g_forward) {
    forward(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  auto& s = State();
  std::lock_guard lk(s.mu);
  std::string text;
  text.reserve(s.prefix.size() + 20 + line.size() + 1);
  text.append(s.prefix).append(stamp).append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (s.capture) {
    s.captured += text;
    return;
  }
  std::fwrite(text.data(), 1, text.size(), s.out);
  std::fflush(s.out);
}

std::string MaskKey(std::string_view key) {
  if (key.size() <= 10) return "...";
  std::string out(key.substr(0, 4));
  out += "...";
  out += key.substr(key.size() - 4);
  return out;
}

void DroppedError(std::string_view what, const Error& error) {
  if (DebugEnabled()) Print(fmt::format("{}: {}", what, error.message()));
}

}  // namespace quorvane::base::log
