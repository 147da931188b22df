// Artifacts: documents the agent writes for the user beside its answer (plans,
// walkthroughs, reports, checklists, analyses), kept as Markdown files in
// <base folder>/.quorvane/artifacts/<session>/ and shown with the turn that made them.
// The base folder is the process's working folder; callers pass it in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/records.hpp"

namespace quorvane::agent::session {

// The artifact a file-writing call produces, or nullopt. Writes nothing.
std::optional<protocol::Artifact> DeriveArtifact(const std::filesystem::path& base_dir, std::string_view session_id,
                                                 std::string_view tool_name, std::string_view args);

// The plan artifact of a submit_plan call ({title, summary, content, kind}), not
// written. Fails on undecodable arguments or an empty content.
[[nodiscard]] base::Result<protocol::Artifact> BuildPlanArtifactFromPayload(const std::filesystem::path& base_dir,
                                                                            std::string_view session_id,
                                                                            std::string_view args);

// Builds the plan artifact and writes its content (and a line feed) to its path
// (folder 0700, file 0600).
[[nodiscard]] base::Result<protocol::Artifact> SubmitPlanArtifact(const std::filesystem::path& base_dir,
                                                                  std::string_view session_id, std::string_view args);

// The first line of a Markdown text that is no list item (one leading '#' removed),
// at most 220 bytes (217 and "..." when longer); empty when there is none.
std::string SummarizeArtifactContent(std::string_view markdown);

// Lower-case a-z, 0-9 and '_' kept, every run of other characters one '-', '-' trimmed
// from the ends; "artifact" when nothing is left.
std::string SafeArtifactSegment(std::string_view text);

}  // namespace quorvane::agent::session
