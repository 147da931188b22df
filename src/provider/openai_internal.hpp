// Small helpers shared by the OpenAI-protocol clients (not part of the package's API).
#pragma once

#include <string>
#include <string_view>

#include "provider/provider.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::provider::openai_internal {

// Calls the callback; notes whether it failed so its error is never re-labelled.
base::Status Emit(const StreamCallback& cb, StreamChunk chunk, bool& callback_failed);

StreamChunk TextChunk(std::string text);
StreamChunk UsageChunk(const Usage& u);
StreamChunk ToolChunk(ToolUseBlock call);
StreamChunk StopChunk();

// A member that is an object / an array, or nullptr.
const base::Json* Object(const base::Json& j, std::string_view key);
const base::Json* Array(const base::Json& j, std::string_view key);

}  // namespace quorvane::provider::openai_internal
