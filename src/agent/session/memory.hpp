// Session memory: long run summaries and final answers, appended to a Markdown file per
// session under <product folder>/session-memory/<workspace hash>/<session id>.md.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::agent::session {

// Shortest trimmed content that is kept.
inline constexpr size_t kSessionMemoryMinBytes = 180;

// True when the text looks like it holds a credential (key, secret, token, password
// words, a bearer token, or a service access-token prefix with a long tail). The
// memory store refuses such keys and values with the same test.
bool LooksLikeSecret(std::string_view text);

// Appends one entry (time, run id, source, trimmed content) with a single write. Does
// nothing, successfully, for an empty session id, content shorter than 180 bytes after
// trimming, or content that looks like a secret. Fails for an id that cannot name a
// file and on folder, open or write failures.
[[nodiscard]] base::Status AppendSessionMemory(const std::filesystem::path& workspace, std::string_view session_id,
                                               std::string_view run_id, std::string_view source,
                                               std::string_view content);

}  // namespace quorvane::agent::session
