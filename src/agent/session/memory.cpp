/*
 * Appends one timestamped Markdown entry to a session's notes file, once the content has passed a
 * length check and the secret test shared with the workspace memory.
 */
#include "agent/session/memory.hpp"


#include <fmt/format.h>

#include "agent/session/session.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "memory/memory.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent::session {

// The workspace memory's secret test: session notes refuse what it refuses.
bool LooksLikeSecret(std::string_view text) { return ::quorvane::memory::LooksLikeSecret(text); }

base::Status AppendSessionMemory(const std::filesystem::path& workspace, std::string_view session_id,
                                 std::string_view run_id, std::string_view source, std::string_view content) {
  std::string_view trimmed = base::TrimSpace(content);
  // The length is in bytes, so accented text reaches the minimum with fewer letters.
  if (session_id.empty() || trimmed.size() < kSessionMemoryMinBytes || LooksLikeSecret(trimmed)) return {};
  // Tested before the id becomes part of a file name. Unlike the silent skips above, this is an
  // error.
  if (!IsStorableSessionID(session_id)) {
    return base::Fail(fmt::format("session id \"{}\" cannot name a memory file", session_id));
  }
  auto dir = paths::GetGlobalDir() / "session-memory" / paths::GetWorkspaceHash(workspace);
  if (auto s = platform::MakeDirs(dir, 0755); !s) return s;
  // The leading newlines set the heading apart from the entry before it.
  std::string entry = fmt::format("\n\n## {}\n\n- run: `{}`\n- source: `{}`\n\n{}\n",
                                  base::FormatRFC3339(base::SystemClock::now()), run_id, source, trimmed);
  return platform::AppendFile(dir / (std::string(session_id) + ".md"), entry, 0600, false);
}

}  // namespace quorvane::agent::session
