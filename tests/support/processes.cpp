/*
 * Answers questions about processes from what /proc says about them at that moment. The liveness
 * check is the base: the polling wait repeats it, and the search applies it to each process whose
 * file matched.
 */
#include "support/processes.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs.hpp"

namespace quorvane::test {

bool Alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  // Signal 0 delivers nothing and just tests whether the id exists.
  if (!f) return ::kill(pid, 0) == 0;
  std::string line;
  std::getline(f, line);
  // In "412 (my) app) S 1", the name itself may hold spaces and parentheses, so the last one ends
  // it; the state letter stands two characters on.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool GoneWithin(int pid, std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so that even a zero wait checks once.
  return !Alive(pid);
}

std::optional<std::vector<int>> LiveProcessesWhere(const std::string& file,
                                                   const std::function<bool(std::string_view)>& match) {
  std::vector<int> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), last;
  for (; !ec && it != last; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read without streams: a process that ends between the open and the read fails the
    // read (ESRCH), which a stream iterator would throw.
    auto text = platform::ReadFile(it->path() / file);
    if (!text || !match(*text)) continue;
    const int pid = std::stoi(name);
    if (Alive(pid)) out.push_back(pid);
  }
  if (ec) return std::nullopt;
  return out;
}

bool HasEntry(std::string_view list, std::string_view arg) {
  while (!list.empty()) {
    const size_t end = list.find('\0');
    if (list.substr(0, end) == arg) return true;
    // A last entry without its NUL has been compared by now.
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace quorvane::test
