// Hand-off between agent modes: the conversation is condensed by a model into a
// technical specification that the next mode starts from, saved as .quorvane/SPEC.md.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"

namespace quorvane::context::handoff {

// Sends a prompt to a model and returns its reply.
using GenerateFunc = std::function<base::Result<std::string>(const base::Context&, const std::string& prompt)>;

// Message contents longer than this many bytes are cut (at a character boundary).
inline constexpr size_t kMaxHistoryContentBytes = 2000;

class Service {
 public:
  explicit Service(GenerateFunc generator) : generator_(std::move(generator)) {}

  // The prompt for `messages`: every message as "ROLE: content\n" in order (tool calls
  // and results left out) inside the fixed hand-off template.
  static std::string BuildPrompt(const std::vector<protocol::Message>& messages);

  // Asks the generator once with BuildPrompt(messages); its text or error unchanged.
  [[nodiscard]] base::Result<std::string> GenerateSpec(const base::Context& ctx,
                                                       const std::vector<protocol::Message>& messages) const;

  // Writes `text` to <folder>/.quorvane/SPEC.md (0644), creating the folder (0755) when
  // missing and replacing an earlier file atomically. The write goes through the folder
  // held open beneath `folder`, so nothing lands outside it: a .quorvane or SPEC.md that
  // leads out fails the save.
  [[nodiscard]] static base::Status SaveSpec(const std::filesystem::path& folder, const std::string& text);

 private:
  GenerateFunc generator_;
};

}  // namespace quorvane::context::handoff
