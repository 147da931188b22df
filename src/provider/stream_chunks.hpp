// Building the stream chunks every client hands to its callback, and the lookups of
// members inside a decoded service reply that every client's reader shares.
//
//   if (auto st = cb(TextChunk("Hello")); !st) return st;
//   if (const base::Json* u = wire::Object(reply, "usage")) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "provider/provider.hpp"

namespace quorvane::provider {

// Calls the callback; notes whether it failed so its error is never re-labelled.
base::Status Emit(const StreamCallback& cb, StreamChunk chunk, bool& callback_failed);

// The words of a reply whose stream ended before the service's end event, `end_event`
// naming it: "reply ended before <end_event>: unexpected EOF", a network failure.
base::Error CutStream(std::string_view end_event);

// How a stream read ends for the caller: a failure of the network (a cut, a reset) that
// the callback did not cause becomes "stream interrupted by network instability: ...",
// which callers retry; anything else stays as it is.
base::Status StreamOutcomeForCaller(base::Status st, bool callback_failed);

// The start of what a service sent (its first 300 bytes of lines), kept while a stream
// is read for the errors that say its answer was unusable: no answer in it, no event
// stream at all, or an event that is not JSON. None of them is a network failure, so
// none is retried.
class SentExcerpt {
 public:
  // A line of the body that is no "data: " line.
  void Line(std::string_view line);
  // The payload of a "data: " line.
  void Data(std::string_view payload);
  bool AnyData() const { return any_data_; }
  // Lines were read, and none was data: the body is no event stream.
  bool NoStream() const { return !any_data_ && !text_.empty(); }
  base::Error EmptyAnswer() const;
  base::Error NotAStream() const;
  static base::Error BrokenEvent(std::string_view payload);

 private:
  std::string text_;
  bool any_data_ = false;
};

// A whole reply, read without streaming, that holds no answer at all (no text, reasoning,
// tool call or stop reason): the error quoting the start of `body`, what the service
// sent. Nullopt for a reply that holds one.
std::optional<base::Error> EmptyReply(const ChatResponse& reply, std::string_view body);

StreamChunk TextChunk(std::string text);
// Reasoning text only: never part of the answer.
StreamChunk ReasoningChunk(std::string text);
StreamChunk UsageChunk(const Usage& u);
StreamChunk ToolChunk(ToolUseBlock call);
StreamChunk StopReasonChunk(std::string reason);
StreamChunk StopChunk();

namespace wire {

// A member that is an object / an array, or nullptr.
const base::Json* Object(const base::Json& j, std::string_view key);
const base::Json* Array(const base::Json& j, std::string_view key);

}  // namespace wire

}  // namespace quorvane::provider
