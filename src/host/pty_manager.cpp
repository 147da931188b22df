/*
 * Runs programs on pseudo-terminals and keeps the last 1 MiB each one prints. StartWithCallbacks
 * spawns a reader task per session, which copies output into the session's SimpleBuffer and
 * records how the program ended, while ReadOutput, WriteInput and Close reach the same session by
 * its id. The session's mu guards its running state, exit text and read offset; the manager's mu_
 * guards just the table. A program that ends by itself stays in the table, its output still
 * readable, until Close removes it.
 */
#include "host/pty_manager.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

#include "base/digest.hpp"
#include "base/log.hpp"

namespace quorvane::host {

using base::Error;

// Fills the ring first, then wraps. head_ stays 0 until the ring holds kMaxBytes, which
// SnapshotSince relies on. With 1,048,570 bytes held, a write of 10 appends 6, puts the other 4
// over indices 0 to 3 and leaves head_ at 4.
size_t SimpleBuffer::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  size_t n = data.size();
  total_ += static_cast<int64_t>(n);
  if (n >= kMaxBytes) {
    data.remove_prefix(n - kMaxBytes);
    ring_.assign(data.begin(), data.end());
    head_ = 0;
    return n;
  }
  if (ring_.size() + n <= kMaxBytes) {
    ring_.insert(ring_.end(), data.begin(), data.end());
    return n;
  }
  if (ring_.size() < kMaxBytes) {
    size_t fill = kMaxBytes - ring_.size();
    ring_.insert(ring_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(fill));
    data.remove_prefix(fill);
  }
  // Full: overwrite the oldest bytes.
  while (!data.empty()) {
    size_t k = std::min(data.size(), kMaxBytes - head_);
    std::memcpy(ring_.data() + head_, data.data(), k);
    head_ = (head_ + k) % kMaxBytes;
    data.remove_prefix(k);
  }
  return n;
}

std::string SimpleBuffer::String() const { return SnapshotSince(0).first; }

int64_t SimpleBuffer::Len() const {
  std::shared_lock lk(mu_);
  return total_;
}

// After a full ring and then 10 more bytes, total_ is 1,048,586 and both head_ and oldest are 10.
// Offset 4 then moves up to 10, while offset 15 skips 5 bytes, starts at index 15 and takes its
// last 10 bytes from the front of the ring.
std::pair<std::string, int64_t> SimpleBuffer::SnapshotSince(int64_t offset) const {
  std::shared_lock lk(mu_);
  int64_t oldest = total_ - static_cast<int64_t>(ring_.size());
  if (offset < 0 || offset > total_) offset = 0;
  if (offset < oldest) offset = oldest;
  size_t skip = static_cast<size_t>(offset - oldest);
  size_t len = ring_.size() - skip;
  std::string out;
  out.reserve(len);
  // Logical index i lives at (head_ + i) % size once wrapped.
  size_t start = (head_ + skip) % std::max<size_t>(ring_.size(), 1);
  size_t first = std::min(len, ring_.size() - start);
  out.append(ring_.data() + start, first);
  out.append(ring_.data(), len - first);
  return {std::move(out), total_};
}

std::shared_ptr<PTYManager> NewPTYManager() { return std::make_shared<PTYManager>(); }

PTYManager::~PTYManager() {
  std::vector<std::string> ids;
  {
    // Only the ids are copied under the lock: Close locks mu_ itself and would deadlock if it were
    // still held.
    std::shared_lock lk(mu_);
    for (auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (auto& id : ids) base::log::Dropped(Close(id), "terminal close");
}

base::Result<std::shared_ptr<PTYSession>> PTYManager::Start(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::string& dir,
                                                            const std::vector<std::string>& env) {
  return StartWithCallbacks(program, args, dir, env, {});
}

base::Result<std::shared_ptr<PTYSession>> PTYManager::StartWithCallbacks(const std::string& program,
                                                                         const std::vector<std::string>& args,
                                                                         const std::string& dir,
                                                                         const std::vector<std::string>& env,
                                                                         PTYCallbacks callbacks) {
  platform::PtyOptions o;
  o.args.push_back(program);
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir;
  o.extra_env = env;
  auto pty = platform::Pty::Start(o);
  if (!pty) return base::Fail(Error::Wrap("failed to start pty", pty.error()));

  auto s = std::make_shared<PTYSession>();
  s->ID = base::NewUUID();
  s->Command = program;
  s->Cwd = dir;
  s->PTY = std::move(*pty);
  s->CreatedAt = std::chrono::system_clock::now();
  s->Running = true;

  // The reader keeps the session alive until it is done; Close waits for it.
  s->reader = readers_.Spawn("terminal " + s->ID, [s, cb = std::move(callbacks)](const base::Context&) {
    // The callbacks run on this task without s->mu held, so they may call what locks it, such as
    // SnapshotStatus.
    platform::Pty& pty = *s->PTY;
    std::optional<Error> copy_err;
    for (;;) {
      auto chunk = pty.Read();
      if (!chunk) {
        copy_err = chunk.error();
        break;
      }
      if (chunk->empty()) break;
      s->Output.Write(*chunk);
      if (cb.OnOutput) cb.OnOutput(*s, *chunk);
    }
    platform::ProcessExit exit = pty.Wait();
    std::optional<Error> end_err = exit.ExitError();
    // A read error is reported only when the exit itself gave none.
    if (!end_err) end_err = copy_err;
    bool closed_by_user;
    {
      std::lock_guard lk(s->mu);
      s->Running = false;
      if (end_err) s->ExitErr = end_err->message();
      // Close sets ClosedByUser under this same lock before it kills the program, so an end it
      // caused is recognized here and OnExit is not called.
      closed_by_user = s->ClosedByUser;
    }
    if (cb.OnExit && !closed_by_user) cb.OnExit(*s, end_err);
  });
  {
    std::unique_lock lk(mu_);
    sessions_[s->ID] = s;
  }
  return s;
}

std::shared_ptr<PTYSession> PTYManager::GetSession(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Status PTYManager::WriteInput(const std::string& id, std::string_view text) {
  auto s = GetSession(id);
  if (!s) return base::Fail(fmt::format("session not found: {}", id));
  std::lock_guard lk(s->mu);
  if (!s->Running) return base::Fail("session is not running");
  return s->PTY->Write(text);
}

base::Result<std::string> PTYManager::ReadOutput(const std::string& id) {
  auto s = GetSession(id);
  if (!s) return base::Fail(fmt::format("session not found: {}", id));
  // The lock joins the snapshot and the move of ReadOffset, so two readers at once do not get the
  // same bytes.
  std::lock_guard lk(s->mu);
  auto [text, len] = s->Output.SnapshotSince(s->ReadOffset);
  s->ReadOffset = len;
  return std::move(text);
}

base::Status PTYManager::Close(const std::string& id) {
  auto s = GetSession(id);
  if (!s) return {};
  bool removed = false;
  {
    // This scope must end before the wait below, because the reader needs s->mu to record the
    // exit. A program that already ended is not killed, just removed.
    std::lock_guard lk(s->mu);
    if (s->Running) {
      s->ClosedByUser = true;
      s->PTY->Kill();
      s->PTY->Close();
      s->Running = false;
    }
    // The lock order is s->mu, then mu_; code that nests them the other way could deadlock with
    // this. Of two closers at once, just one sees its erase succeed.
    std::unique_lock mlk(mu_);
    removed = sessions_.erase(id) > 0;
  }
  // The caller that removed the session waits for its reader; a session closed from
  // its own exit callback cannot wait for itself (the manager's group joins it later).
  if (removed && !s->reader.IsCurrentThread()) s->reader.Wait();
  return {};
}

std::pair<bool, std::string> SnapshotStatus(PTYSession& s) {
  std::lock_guard lk(s.mu);
  return {s.Running, s.ExitErr};
}

}  // namespace quorvane::host
