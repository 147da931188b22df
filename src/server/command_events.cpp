/*
 * Replays the log in a single pass, one line at a time, and holds matching events in a window that
 * drops its oldest entry. The filters run before the window, so the limit counts matching events
 * only.
 */
#include "server/command_events.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>

#include "base/text.hpp"

namespace quorvane::server {
namespace {


}  // namespace

base::Result<std::vector<protocol::CommandEvent>> ReplayCommandEvents(const std::filesystem::path& path,
                                                                      int64_t limit, const std::string& session_id,
                                                                      const std::string& run_id) {
  std::error_code ec;
  // A plainly absent file leaves ec clear and gives an empty list; ec is set only when the check
  // itself failed, for example on a folder that may not be searched.
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return base::Fail(fmt::format("open {}: {}", path.string(), ec.message()));
    return std::vector<protocol::CommandEvent>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));

  std::deque<protocol::CommandEvent> kept;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxCommandEventLine) {
      return base::Fail(fmt::format("read {}: line longer than {} bytes", path.string(), kMaxCommandEventLine));
    }
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    auto ev = protocol::Decode<protocol::CommandEvent>(t);
    if (!ev) continue;
    if (!session_id.empty() && ev->SessionID != session_id) continue;
    if (!run_id.empty() && ev->RunID != run_id) continue;
    kept.push_back(std::move(*ev));
    // With a limit of 2 and matches A, B, C, pushing C makes three and drops A. Zero or a negative
    // limit keeps everything.
    if (limit > 0 && static_cast<int64_t>(kept.size()) > limit) kept.pop_front();
  }
  // The loop ends both at end of file and on a read error; without this check a broken read would
  // pass for a shorter log.
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  return std::vector<protocol::CommandEvent>(std::make_move_iterator(kept.begin()),
                                             std::make_move_iterator(kept.end()));
}

}  // namespace quorvane::server
