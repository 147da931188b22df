/*
 * Turns run requests and updates into JSON and requests back, carries a run's callback on its
 * context, and applies small text rules to prompts and replies. WithChatSink stores a shared sink
 * that ChatSinkOf finds again, and Send and Close take the same lock, so a closed sink calls
 * nothing. Requests come from JSON or from a queued message. SubstantialVisibleDraft measures only
 * what VisibleAssistantContent leaves.
 */
#include "agent/chat.hpp"

#include <re2/re2.h>


#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace quorvane::agent {

const base::ContextKey& ChatCallbackKey() {
  static const char tag = 0;
  static const base::ContextKey key{&tag, "chat_callback"};
  return key;
}

bool ChatSink::Send(const ChatValue& v) {
  std::lock_guard lock(mu_);
  if (closed_ || !callback_) return false;
  // The callback runs under the lock, which keeps the values in order but makes other senders, and
  // a Close from another thread, wait for a slow callback.
  callback_(v);
  return true;
}

void ChatSink::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Frees whatever the callback captured now, although late workers may still hold the sink.
  callback_ = nullptr;
}

std::shared_ptr<ChatSink> ChatSinkOf(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<ChatSink>>(ChatCallbackKey());
  return p ? *p : nullptr;
}

base::Context WithChatSink(const base::Context& ctx, std::shared_ptr<ChatSink> sink) {
  return ctx.WithValue(ChatCallbackKey(), std::move(sink));
}

base::Json ToJson(const ChatRequestInput& v) {
  base::Json j = base::Json::object();
  j["session_id"] = v.SessionID;
  j["content"] = v.Content;
  base::json::PutNonEmpty(j, "via", v.Via);
  base::json::PutTrue(j, "plan_mode", v.PlanMode);
  base::json::PutNonZero(j, "max_turns", v.MaxTurns);
  base::json::PutNonEmpty(j, "run_id", v.RunID);
  if (!v.ContextFiles.empty()) {
    base::Json files = base::Json::array();
    for (const auto& f : v.ContextFiles) files.push_back(protocol::ToJson(f));
    j["context_files"] = std::move(files);
  }
  protocol::PutSandbox(j, v.Sandbox);
  base::json::PutNonEmpty(j, "verification_commands", v.VerificationCommands);
  return j;
}

base::Json ToJson(const ChatUpdate& v) {
  base::Json j = base::Json::object();
  j["session_id"] = v.SessionID;
  base::json::PutNonEmpty(j, "run_id", v.RunID);
  if (v.Message) j["message"] = session::ToJson(*v.Message);
  if (v.ContextStatus) j["context_status"] = protocol::ToJson(*v.ContextStatus);
  if (v.Usage) j["usage"] = provider::ToJson(*v.Usage);
  return j;
}

// The names must match those in ToJson above, or a field is lost on the round trip.
static void Read(base::json::Reader& r, const base::Json& j, ChatRequestInput& v) {
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "content", v.Content);
  r.Field(j, "via", v.Via);
  r.Field(j, "plan_mode", v.PlanMode);
  r.Field(j, "max_turns", v.MaxTurns);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "context_files", v.ContextFiles);
  protocol::ReadSandbox(r, j, v.Sandbox);
  r.Field(j, "verification_commands", v.VerificationCommands);
}

base::Result<ChatRequestInput> ChatRequestInputFromJson(const base::Json& j) {
  base::json::Reader r;
  ChatRequestInput v;
  r.Document(j, v);
  if (!r.ok()) return std::unexpected(r.status().error());
  return v;
}

ChatRequestInput RequestFromQueued(const protocol::QueuedMessage& q, const std::string& session_id) {
  // The record's own session wins over the argument. Plan mode, sandbox and verification commands
  // keep their defaults, and so does MaxTurns, whose 0 EffectiveMaxTurns maps to 50.
  return ChatRequestInput{.SessionID = q.SessionID.empty() ? session_id : q.SessionID,
                          .Content = q.Text,
                          .Via = q.Via,
                          .RunID = q.RunID,
                          .ContextFiles = q.ContextFiles,
                          .TypedByUser = true,
                          .TypedRemotely = IsRemoteVia(q.Via)};
}

// The match is exact, and any other channel, the empty one included, counts as local. A new
// messenger has to be added here to get the remote policy.
bool IsRemoteVia(std::string_view via) { return via == "telegram" || via == "discord" || via == "cloud"; }

int64_t EffectiveMaxTurns(int64_t max_turns) { return (max_turns >= 1 && max_turns <= 49) ? max_turns : 50; }

std::string TaskNameFor(std::string_view prompt) {
  if (prompt.empty()) return "Agent activity";
  std::string name;
  // The length cut comes first: a break at byte 20 of a long prompt also removes the dots, and one
  // beyond byte 60 no longer matters.
  if (prompt.size() > 60) {
    name = std::string(base::TruncateUTF8(prompt, 60)) + "...";
  } else {
    name = std::string(prompt);
  }
  size_t nl = name.find('\n');
  if (nl != std::string::npos && nl > 0) name.resize(nl);
  return name;
}

std::string VisibleAssistantContent(std::string_view text) {
  // The shortest match keeps the text between two spans, and the end-of-text alternative drops a
  // span that was never closed: "<think>a</think>Hi<think>b" leaves "Hi".
  static const re2::RE2 kSpan("(?is)<(?:thinking|think)>.*?(?:</(?:thinking|think)>|$)");
  static const re2::RE2 kTag("(?is)</?(?:thinking|think)>");
  std::string s(text);
  re2::RE2::GlobalReplace(&s, kSpan, "");
  // Spans go before single tags, since removing the tags first would leave the thinking text in
  // the reply.
  re2::RE2::GlobalReplace(&s, kTag, "");
  return std::string(base::TrimSpace(s));
}

bool SubstantialVisibleDraft(std::string_view text) {
  std::string v = VisibleAssistantContent(text);
  if (v.size() >= 320) return true;
  int lines = 0;
  int headings = 0;
  for (auto line : base::SplitLines(v)) {
    auto t = base::TrimSpace(line);
    if (t.empty()) continue;
    ++lines;
    if (t.front() == '#') ++headings;
  }
  // Sizes are bytes and blank lines do not count. A draft of 200 bytes on four lines fails here,
  // but passes below if two of them start with '#'.
  if (v.size() >= 180 && lines >= 6) return true;
  return v.size() >= 140 && headings >= 2;
}

}  // namespace quorvane::agent
