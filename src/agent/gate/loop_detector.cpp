/*
 * Keeps a short sliding window of signatures for each of tool calls, error texts and replies, and
 * reports when the newest three of one kind are equal. Each check turns its input into a digest
 * and pushes it under the one mutex that guards all three windows. The windows are independent, so
 * an error between two equal tool calls does not break their run.
 */
#include "agent/gate/loop_detector.hpp"

#include "base/digest.hpp"
#include "base/text.hpp"

namespace quorvane::agent::gate {

// The caller must hold mu_, since the window is changed in place.
bool LoopDetector::Push(std::deque<std::string>& window, std::string signature) {
  if (window.size() >= kWindow) window.pop_front();
  window.push_back(std::move(signature));
  if (window.size() < kRepeats) return false;
  const auto& last = window.back();
  // Reads just the tail: A B C C C is reported, while A C C B C is not, because B differs from the
  // newest entry.
  for (size_t i = window.size() - kRepeats; i < window.size(); ++i) {
    if (window[i] != last) return false;
  }
  return true;
}

base::Status LoopDetector::CheckTool(std::string_view tool, std::string_view arguments) {
  std::string signature = std::string(tool) + ":" + base::Md5Hex(arguments);
  std::lock_guard lock(mu_);
  if (Push(tools_, std::move(signature))) {
    return base::Fail(base::Errorf(
        "loop detected: tool '{}' with identical arguments called 3 times in a row. STOP RETRYING. Proceed to the "
        "next step or change strategy.",
        tool));
  }
  return base::Ok();
}

base::Status LoopDetector::CheckError(std::string_view error_text) {
  std::lock_guard lock(mu_);
  if (Push(errors_, base::Md5Hex(error_text))) {
    return base::Fail("stuck detected: identical error received 3 times in a row");
  }
  return base::Ok();
}

base::Status LoopDetector::CheckContent(std::string_view reply) {
  std::string_view trimmed = base::TrimSpace(reply);
  if (trimmed.size() < 10) return base::Ok();
  std::lock_guard lock(mu_);
  if (Push(contents_, base::Md5Hex(trimmed))) {
    return base::Fail(
        "loop detected: you have repeated the same textual response 3 times. Please summarize progress and change "
        "approach.");
  }
  return base::Ok();
}

void LoopDetector::Reset() {
  std::lock_guard lock(mu_);
  tools_.clear();
  errors_.clear();
  contents_.clear();
}

}  // namespace quorvane::agent::gate
