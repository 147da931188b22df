// Sorting a user's prompt before and during a run: a short direct edit that may take
// the fast path, a complex task that gets a provisional plan, a request for a written
// implementation plan, a request to create hub tasks. Plain substring tests over
// English and Russian word lists on the trimmed, lower-cased prompt; lengths count
// code points.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agent::gate {

// The prompt trimmed and lower-cased (every script with case, Cyrillic included).
std::string NormalizePrompt(std::string_view prompt);

bool IsSimpleFastPathRequest(std::string_view prompt);
bool IsComplexTaskRequest(std::string_view prompt);
// Five milestone texts: the project-analysis list or the implementation list.
std::vector<std::string> ProvisionalMilestonesForRequest(std::string_view prompt);
std::string ProvisionalStatusForRequest(std::string_view prompt);
// The planning tools withheld on the fast path.
bool IsSimpleFastPathPlanningTool(std::string_view tool);
bool IsPlanArtifactRequest(std::string_view prompt);
bool IsHubTaskCreationRequest(std::string_view prompt);

}  // namespace quorvane::agent::gate
