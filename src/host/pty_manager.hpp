// Interactive terminal sessions: a program on a pseudo-terminal whose output collects in
// a bounded buffer, read piece by piece by the terminal tools, which also type input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/task_group.hpp"
#include "platform/pty.hpp"

namespace quorvane::host {

// The last 1 MiB of a session's output. Offsets count every byte ever written, so a
// reader keeps its place when old output is dropped.
class SimpleBuffer {
 public:
  static constexpr size_t kMaxBytes = 1 << 20;

  // Appends `data`, dropping the oldest bytes beyond kMaxBytes. Returns data.size().
  size_t Write(std::string_view data);
  // The retained output.
  std::string String() const;
  // The retained output from `offset` on, and the total written so far. An offset
  // below 0 or beyond the total counts as 0; one that points into dropped output
  // starts at the oldest retained byte.
  std::pair<std::string, int64_t> SnapshotSince(int64_t offset) const;
  // Total bytes ever written.
  int64_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<char> ring_;  // grows to kMaxBytes, then wraps
  size_t head_ = 0;         // index of the oldest byte once wrapped
  int64_t total_ = 0;
};

struct PTYSession;

struct PTYCallbacks {
  // A private copy of each chunk of output.
  std::function<void(PTYSession&, std::string)> OnOutput;
  // The end of a session not closed by the user, with its error (nullopt when none).
  std::function<void(PTYSession&, const std::optional<base::Error>&)> OnExit;
};

struct PTYSession {
  std::string ID;
  std::string Command;
  std::string Cwd;
  std::unique_ptr<platform::Pty> PTY;  // the process on its terminal
  SimpleBuffer Output;
  std::chrono::system_clock::time_point CreatedAt;
  bool Running = false;
  int64_t ReadOffset = 0;
  std::string ExitErr;
  bool ClosedByUser = false;
  std::mutex mu;

  // The task that copies the output into Output until the program ends.
  base::TaskHandle reader;
};

class PTYManager {
 public:
  PTYManager() = default;
  // Closes every session and waits for every reader.
  ~PTYManager();
  PTYManager(const PTYManager&) = delete;
  PTYManager& operator=(const PTYManager&) = delete;

  base::Result<std::shared_ptr<PTYSession>> Start(const std::string& program, const std::vector<std::string>& args,
                                                   const std::string& dir, const std::vector<std::string>& env);
  base::Result<std::shared_ptr<PTYSession>> StartWithCallbacks(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                const std::string& dir,
                                                                const std::vector<std::string>& env,
                                                                PTYCallbacks callbacks);
  std::shared_ptr<PTYSession> GetSession(const std::string& id) const;
  base::Status WriteInput(const std::string& id, std::string_view text);
  // The output since the previous read.
  base::Result<std::string> ReadOutput(const std::string& id);
  // Ends and forgets a session; succeeds for unknown ids too.
  base::Status Close(const std::string& id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PTYSession>> sessions_;
  base::TaskGroup readers_{"terminal sessions"};
};

std::shared_ptr<PTYManager> NewPTYManager();

// (running, exit error text) read under the session's lock.
std::pair<bool, std::string> SnapshotStatus(PTYSession& s);

}  // namespace quorvane::host
