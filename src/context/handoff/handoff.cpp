/*
 * Turns a conversation into a specification prompt, passes that prompt to the injected generator,
 * and stores a finished text beneath a given folder. Only GenerateSpec depends on the stored
 * generator; building the prompt and saving use no instance state. Generating and saving are
 * separate steps: GenerateSpec returns its text without writing it, so nothing reaches disk until
 * SaveSpec is called.
 */
#include "context/handoff/handoff.hpp"

#include "base/text.hpp"
#include "platform/beneath.hpp"

namespace quorvane::context::handoff {

std::string Service::BuildPrompt(const std::vector<protocol::Message>& messages) {
  std::string history;
  for (const auto& m : messages) {
    history += base::ToUpper(m.Role);
    history += ": ";
    // The limit applies to each message, not to the whole history, so the prompt still grows with
    // the number of messages. Content of exactly 2000 bytes stays whole; at 2001 it is cut, and
    // the marker comes on top of the limit.
    if (m.Content.size() > kMaxHistoryContentBytes) {
      history += base::TruncateUTF8(m.Content, kMaxHistoryContentBytes);
      history += "... (truncated)";
    } else {
      history += m.Content;
    }
    history += "\n";
  }
  std::string prompt =
      "\nYou are the \"Vidado Vedovi\" of an advanced AI agent. Your goal is to perform an \"Intelligent Handoff\": "
      "condense the conversation history below into a technical specification (SPEC.md).\n"
      "The agent is switching modes (for example from Architect to Code). The new mode needs a clean state, but it "
      "must know exactly what was decided.\n\n"
      "CONVERSATION HISTORY:\n";
  prompt += history;
  prompt +=
      "\n\nINSTRUCTIONS:\n"
      "Write a technical specification in Markdown with these sections:\n"
      "1. **Goal**: What is the user trying to achieve?\n"
      "2. **Decisions**: Which key architectural or design decisions were agreed upon?\n"
      "3. **Plan**: What is the step-by-step plan that was devised?\n"
      "4. **Context**: Which specific file paths, constraints or libraries were mentioned that are crucial?\n\n"
      "Output ONLY the Markdown content for SPEC.md. Do not include introductory text.\n";
  return prompt;
}

base::Result<std::string> Service::GenerateSpec(const base::Context& ctx,
                                                const std::vector<protocol::Message>& messages) const {
  // Calling an empty std::function would throw, so a missing generator becomes an ordinary error.
  if (!generator_) return base::Fail("no hand-off generator configured");
  return generator_(ctx, BuildPrompt(messages));
}

base::Status Service::SaveSpec(const std::filesystem::path& folder, const std::string& text) {
  auto root = platform::Beneath::Open(folder);
  if (!root) return base::Fail(root.error());
  auto target = root->OpenForWrite(".quorvane/SPEC.md", /*make_folders=*/true);
  if (!target) return base::Fail(target.error());
  return target->Write(text, 0644);
}

}  // namespace quorvane::context::handoff
