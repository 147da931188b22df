// The Anthropic Messages client.
#include "provider/anthropic.hpp"

#include <fmt/format.h>

#include <optional>

#include "provider/stream_chunks.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Error;
using base::Json;
using wire::Array;
using wire::Object;

namespace {

constexpr std::string_view kMessagesPath = "/v1/messages";

// The stored arguments of a tool call as the API takes them: a JSON object. Arguments
// that are empty (a call that streamed no input) or not an object are sent as {}, so a
// bad call in the history cannot make every later request malformed.
Json ToolInput(const protocol::RawJson& input) {
  if (!input.empty()) {
    auto parsed = json::Parse(input.text);
    // The parse only checks the shape. What is handed on is the stored input itself, not the
    // parsed value.
    if (parsed && parsed->is_object()) return json::Raw(input);
  }
  return Json::object();
}

// The two kinds of block have different members: a redacted one carries only its opaque data, any
// other its text with the signature that vouches for it. Each goes back with just its own members.
Json ThinkingToWire(const ThinkingBlock& b) {
  Json j = Json::object();
  j["type"] = b.Type;
  if (b.Type == "redacted_thinking") {
    j["data"] = b.Data;
  } else {
    j["thinking"] = b.Thinking;
    j["signature"] = b.Signature;
  }
  return j;
}

bool IsThinkingType(std::string_view type) { return type == "thinking" || type == "redacted_thinking"; }

// Reads the members of both kinds, whichever the type is, and ThinkingToWire later picks those
// that apply. It serves whole replies and also the start event of a stream, where the deltas then
// append to Thinking and Signature.
ThinkingBlock ThinkingFromWire(const Json& block) {
  ThinkingBlock b;
  b.Type = json::GetString(block, "type");
  b.Thinking = json::GetString(block, "thinking");
  b.Signature = json::GetString(block, "signature");
  b.Data = json::GetString(block, "data");
  return b;
}

Usage UsageFromAnthropic(const Json& u) {
  Usage out;
  out.InputTokens = json::GetInt(u, "input_tokens");
  out.OutputTokens = json::GetInt(u, "output_tokens");
  out.CachedInputTokens = json::GetInt(u, "cache_read_input_tokens");
  out.CacheCreationTokens = json::GetInt(u, "cache_creation_input_tokens");
  return out;
}

// The message that is answered last: with thinking on, the API insists that the final
// assistant message begins with its thinking when it carries tool calls.
const Message* LastAssistantMessage(const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // A message with tool results is passed over whatever its role says, because BuildRequest
    // sends it as a user message. Plain user messages do not end the search either, so the result
    // may lie several turns back.
    if (it->Role == "system" || !it->ToolResults.empty()) continue;
    if (it->Role == "assistant") return &*it;
  }
  return nullptr;
}

}  // namespace

bool SupportsAnthropicExtendedThinking(std::string_view model) {
  std::string m = base::ToLower(model);
  return base::Contains(m, "claude-3-7") || base::Contains(m, "claude-sonnet-4-6") ||
         base::Contains(m, "claude-haiku-4-5");
}

AnthropicProvider::AnthropicProvider(std::string api_key, std::string model, std::string api_base)
    : api_key_(std::move(api_key)), model_(std::move(model)) {
  std::string base(base::TrimSpace(api_base));
  if (base.empty()) base = std::string(kAnthropicAPIBaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A configured address may already name the version or the endpoint itself.
  const std::string lower = base::ToLower(base);
  if (lower.ends_with(kMessagesPath)) {
    endpoint_ = base;
  } else if (lower.ends_with("/v1")) {
    endpoint_ = base + "/messages";
  } else {
    endpoint_ = base + std::string(kMessagesPath);
  }
}

std::unique_ptr<AnthropicProvider> NewAnthropicProvider(std::string api_key, std::string model, std::string api_base) {
  return std::make_unique<AnthropicProvider>(std::move(api_key), std::move(model), std::move(api_base));
}

RequestHeaders AnthropicProvider::headers() const {
  RequestHeaders h;
  h["Content-Type"] = "application/json";
  h["anthropic-version"] = std::string(kAnthropicVersion);
  h["x-api-key"] = api_key_;
  return h;
}

bool AnthropicProvider::ThinkingEnabled(const ChatRequest& req) const {
  // Zero means the request set no limit. BuildRequest applies the same fallback, and the two must
  // agree, or the decision would rest on another limit than the one sent. The default 8192 passes
  // the minimum of 4000, while a request for 1024 goes without thinking.
  const int64_t max_tokens = req.MaxTokens != 0 ? req.MaxTokens : kAnthropicDefaultMaxTokens;
  if (!SupportsAnthropicExtendedThinking(model_) || max_tokens < kAnthropicThinkingMinMaxTokens) return false;
  // A tool loop whose last assistant message has no thinking to send back (it came from
  // another model, or from a run without thinking) would be refused; such a request goes
  // without thinking, as the API itself advises.
  const Message* last = LastAssistantMessage(req.Messages);
  // No assistant message yet, or a last one without tool calls, leaves thinking on; only tool
  // calls with no stored thinking turn it off.
  return !(last && !last->ToolUse.empty() && last->Thinking.empty());
}

// Builds the body in two passes of thought: the history is first turned into wire messages, with
// system texts collected aside, and then the top-level settings are added. Each message takes one
// of three shapes, tested in this order: tool results, tool calls, plain text.
Json AnthropicProvider::BuildRequest(const ChatRequest& req, bool stream) const {
  // Decided once for the whole body, because the thinking blocks in the history, the budget, the
  // temperature and top_p all have to follow the same answer.
  const bool thinking = ThinkingEnabled(req);
  Json messages = Json::array();
  // System messages of the history join the system prompt.
  std::string system = req.SystemPrompt;
  for (const auto& msg : req.Messages) {
    if (msg.Role == "system") {
      // Trimming is only the test for blankness; the text is added as it was written, with a blank
      // line between it and what came before.
      if (!base::TrimSpace(msg.Content).empty()) {
        if (!system.empty()) system += "\n\n";
        system += msg.Content;
      }
      continue;
    }
    Json m = Json::object();
    if (!msg.ToolResults.empty()) {
      // The API has no role for tool results and takes them as blocks of a user message, so the
      // stored role is not used here.
      m["role"] = "user";
      Json blocks = Json::array();
      for (const auto& r : msg.ToolResults) {
        Json b = Json::object();
        b["type"] = "tool_result";
        json::PutNonEmpty(b, "tool_use_id", r.ToolUseID);
        json::PutNonEmpty(b, "content", r.Content);
        json::PutTrue(b, "is_error", r.IsError);
        blocks.push_back(std::move(b));
      }
      // Text that came with the results follows them (the API wants the results first).
      if (!base::TrimSpace(msg.Content).empty()) {
        Json b = Json::object();
        b["type"] = "text";
        b["text"] = msg.Content;
        blocks.push_back(std::move(b));
      }
      m["content"] = std::move(blocks);
    } else if (!msg.ToolUse.empty()) {
      m["role"] = msg.Role;
      Json blocks = Json::array();
      // The order of blocks matters: thinking, then text, then the tool calls. When the request
      // goes without thinking, the stored blocks are left out of the history as well.
      if (thinking) {
        for (const auto& t : msg.Thinking) {
          if (IsThinkingType(t.Type)) blocks.push_back(ThinkingToWire(t));
        }
      }
      // The API refuses empty text blocks, and a message that only calls tools often has no text.
      if (!msg.Content.empty()) {
        Json b = Json::object();
        b["type"] = "text";
        b["text"] = msg.Content;
        blocks.push_back(std::move(b));
      }
      for (const auto& call : msg.ToolUse) {
        Json b = Json::object();
        b["type"] = "tool_use";
        json::PutNonEmpty(b, "id", call.ID);
        json::PutNonEmpty(b, "name", call.Name);
        b["input"] = ToolInput(call.Input);
        blocks.push_back(std::move(b));
      }
      m["content"] = std::move(blocks);
    } else {
      m["role"] = msg.Role;
      m["content"] = msg.Content;
    }
    messages.push_back(std::move(m));
  }

  const int64_t max_tokens = req.MaxTokens != 0 ? req.MaxTokens : kAnthropicDefaultMaxTokens;
  Json j = Json::object();
  j["model"] = model_;
  j["max_tokens"] = max_tokens;
  j["messages"] = std::move(messages);
  // The Messages API takes the system prompt as a top-level field, not as a message with a role of
  // its own, which is why the loop gathered it.
  json::PutNonEmpty(j, "system", system);
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (size_t i = 0; i < req.Tools.size(); ++i) {
      const auto& t = req.Tools[i];
      Json tool = Json::object();
      json::PutNonEmpty(tool, "name", t.Name);
      json::PutNonEmpty(tool, "description", t.Description);
      tool["input_schema"] = json::Raw(t.InputSchema);
      // A cache marker covers the request's prefix up to and including the marked block, so one
      // marker on the last tool covers the whole tool list. Changing a tool or the order of tools
      // makes that cached prefix useless.
      if (i + 1 == req.Tools.size()) {
        Json cc = Json::object();
        cc["type"] = "ephemeral";
        tool["cache_control"] = std::move(cc);
      }
      tools.push_back(std::move(tool));
    }
    j["tools"] = std::move(tools);
  }
  if (thinking) {
    Json t = Json::object();
    t["type"] = "enabled";
    // The budget has to be smaller than max_tokens. ThinkingEnabled guarantees this by asking for
    // at least 4000, against a budget of 2048; keep that relation when changing either constant.
    t["budget_tokens"] = kAnthropicThinkingBudget;
    j["thinking"] = std::move(t);
  } else {
    // The API refuses any temperature but the default while thinking is on.
    json::PutNonZero(j, "temperature", req.Temperature);
  }
  // With thinking on the API refuses a top_p below kAnthropicThinkingMinTopP.
  if (!thinking || req.TopP >= kAnthropicThinkingMinTopP) json::PutNonZero(j, "top_p", req.TopP);
  if (stream) j["stream"] = true;
  return j;
}

// Walks the decoded content blocks and, in step with them, their raw texts: index i means the same
// block in both. Text blocks are joined without a separator, tool calls and thinking blocks are
// collected in the order they came, and blocks of other types are skipped. A reply without a
// content array still yields its ID, model, stop reason and usage.
ChatResponse AnthropicProvider::ParseResponse(const Json& reply, std::string_view raw) {
  ChatResponse out;
  out.ID = json::GetString(reply, "id");
  out.Model = json::GetString(reply, "model");
  out.StopReason = json::GetString(reply, "stop_reason");
  if (const Json* u = Object(reply, "usage")) out.Usage = UsageFromAnthropic(*u);

  // Raw texts of the content blocks, so tool inputs keep the bytes they came with.
  std::vector<std::string_view> raw_blocks;
  // The elements are views into raw, not copies, so that text has to stay alive until the loop is
  // done. Without raw, or when it cannot be split, the list stays empty and the decoded values
  // serve instead.
  if (!raw.empty()) {
    if (auto content = json::RawMember(raw, "content")) {
      if (auto elems = json::ArrayElements(*content)) raw_blocks = std::move(*elems);
    }
  }
  const Json* content = Array(reply, "content");
  if (!content) return out;
  for (size_t i = 0; i < content->size(); ++i) {
    const Json& block = (*content)[i];
    std::string type = json::GetString(block, "type");
    if (type == "text") {
      out.Content += json::GetString(block, "text");
    } else if (type == "tool_use") {
      ToolUseBlock call;
      call.ID = json::GetString(block, "id");
      call.Name = json::GetString(block, "name");
      std::optional<std::string_view> input;
      if (i < raw_blocks.size()) input = json::RawMember(raw_blocks[i], "input");
      if (input) {
        // An input of null leaves the call's input empty, which ToolInput sends back as {} on the
        // next request.
        if (*input != "null") call.Input.text = std::string(*input);
      } else if (const Json* in = json::Find(block, "input"); in && !in->is_null()) {
        call.Input = json::ToRaw(*in);
      }
      out.ToolCalls.push_back(std::move(call));
    } else if (IsThinkingType(type)) {
      out.Thinking.push_back(ThinkingFromWire(block));
    }
  }
  return out;
}

// Turns the event stream into chunks for cb. Text goes out as it arrives, while tool calls and
// thinking blocks are gathered across events and go out whole at their content_block_stop. This
// relies on the API sending one block after the other, as only one of each kind is held. An error
// from cb ends the reading and is passed on as the result.
base::Status AnthropicProvider::ProcessStream(ByteSource& body, const StreamCallback& cb) const {
  std::optional<ToolUseBlock> tool;    // the tool call being received
  std::string tool_input;              // its argument JSON so far
  std::optional<ThinkingBlock> think;  // the thinking block being received
  // A reply that began (message_start) is whole only with its message_stop.
  bool started = false, stopped = false;

  auto fail = [](base::Status st) -> SSEResult { return std::unexpected(st.error()); };

  SentExcerpt sent;
  auto on_data = [&](std::string_view payload) -> SSEResult {
    // Has to be read before the payload is recorded in the next line.
    const bool first = !sent.AnyData();
    sent.Data(payload);
    // This marker is not a JSON object, so it must be caught before the parse, which would report
    // a broken event. It counts as a proper end, so the check for a cut stream below does not
    // fire, but no stop chunk is sent for it.
    if (payload == "[DONE]") {
      if (first) return std::unexpected(sent.EmptyAnswer());
      stopped = true;
      return SSEControl::kStop;
    }
    auto parsed = json::Parse(payload);
    if (!parsed || !parsed->is_object()) return std::unexpected(SentExcerpt::BrokenEvent(payload));
    const Json& ev = *parsed;
    const std::string type = json::GetString(ev, "type");

    if (type == "message_start") {
      // Set before the message is looked at, so even a start event without one obliges the stream
      // to end properly.
      started = true;
      const Json* msg = Object(ev, "message");
      if (!msg) return SSEControl::kContinue;
      static const Json kNoUsage = Json::object();
      const Json* u = Object(*msg, "usage");
      // A start event whose message has no usage still produces a usage chunk, with the counts
      // read from an empty object.
      if (auto st = cb(UsageChunk(UsageFromAnthropic(u ? *u : kNoUsage))); !st) return fail(st);
    } else if (type == "content_block_start") {
      const Json* block = Object(ev, "content_block");
      if (!block) return SSEControl::kContinue;
      std::string btype = json::GetString(*block, "type");
      if (btype == "tool_use") {
        // Only the ID and name are taken from the start event; the arguments follow as
        // input_json_delta fragments.
        tool = ToolUseBlock{json::GetString(*block, "id"), json::GetString(*block, "name"), {}};
        tool_input.clear();
      } else if (IsThinkingType(btype)) {
        think = ThinkingFromWire(*block);
      }
    } else if (type == "content_block_delta") {
      const Json* delta = Object(ev, "delta");
      if (!delta) return SSEControl::kContinue;
      std::string dtype = json::GetString(*delta, "type");
      if (dtype == "text_delta") {
        std::string text = json::GetString(*delta, "text");
        if (!text.empty()) {
          if (auto st = cb(TextChunk(std::move(text))); !st) return fail(st);
        }
      } else if (dtype == "input_json_delta") {
        // A fragment need not be valid JSON by itself: {"pa and th":"x"} only make sense once
        // joined. So nothing is parsed here.
        tool_input += json::GetString(*delta, "partial_json");
      } else if (dtype == "thinking_delta") {
        if (think) think->Thinking += json::GetString(*delta, "thinking");
      } else if (dtype == "signature_delta") {
        if (think) think->Signature += json::GetString(*delta, "signature");
      }
    } else if (type == "content_block_stop") {
      // The stop event is not asked which block it ends; the one being held tells. After a text
      // block neither is held and nothing is sent.
      if (tool) {
        ToolUseBlock call = std::move(*tool);
        tool.reset();
        call.Input.text = std::move(tool_input);
        // A moved-from string has no guaranteed content, so it is cleared before the next call can
        // append to it.
        tool_input.clear();
        if (auto st = cb(ToolChunk(std::move(call))); !st) return fail(st);
      } else if (think) {
        StreamChunk c;
        c.Type = ChunkKind::kThinkingBlock;
        c.Thinking = std::move(*think);
        think.reset();
        if (auto st = cb(c); !st) return fail(st);
      }
    } else if (type == "message_delta") {
      const Json* delta = Object(ev, "delta");
      if (!delta) return SSEControl::kContinue;
      if (const Json* u = Object(ev, "usage")) {
        Usage usage;
        // Only the output count is taken here, as the input and cache counts already went out with
        // message_start. This chunk precedes the one with the stop reason.
        usage.OutputTokens = json::GetInt(*u, "output_tokens");
        if (auto st = cb(UsageChunk(usage)); !st) return fail(st);
      }
      std::string reason = json::GetString(*delta, "stop_reason");
      if (!reason.empty()) {
        StreamChunk c;
        c.Type = ChunkKind::kMessageDelta;
        c.StopReason = std::move(reason);
        if (auto st = cb(c); !st) return fail(st);
      }
    } else if (type == "message_stop") {
      stopped = true;
      if (auto st = cb(StopChunk()); !st) return fail(st);
    } else if (type == "error") {
      // The service gave up mid-reply (overloaded, internal error, ...).
      std::string etype, message;
      if (const Json* e = Object(ev, "error")) {
        etype = json::GetString(*e, "type");
        message = json::GetString(*e, "message");
      }
      // Both parts give "overloaded_error: Overloaded", one part stands alone without the colon,
      // and with neither the text is "stream error".
      std::string what = etype.empty() ? message : message.empty() ? etype : etype + ": " + message;
      if (what.empty()) what = "stream error";
      // The error's type is its code: "overloaded_error" and "api_error" are the
      // service's passing trouble, like an HTTP 529 or 500 (IsServerSideError).
      if (etype.empty()) return std::unexpected(base::Errorf("API error: {}", what));
      return std::unexpected(base::Error::WithCode(etype, fmt::format("API error: {}", what)));
    }
    return SSEControl::kContinue;
  };

  SSEOptions opts;
  opts.max_line = 64 * 1024;
  // Lines that carry no data are kept as well, so that an answer which was no event stream at all
  // can be told from an empty one at the end.
  opts.other_line = [&](std::string_view line) -> SSEResult {
    sent.Line(line);
    return SSEControl::kContinue;
  };
  auto st = ReadSSE(body, opts, on_data);
  // A failure reported by ReadSSE comes first and is returned unchanged. Only a reading that ended
  // normally is then checked for a missing message_stop, and after that for having brought no
  // data.
  if (st && started && !stopped) return base::Fail(CutStream("message_stop"));
  if (st && !sent.AnyData()) return base::Fail(sent.NoStream() ? sent.NotAStream() : sent.EmptyAnswer());
  return st;
}

base::Result<ChatResponse> AnthropicProvider::Chat(const base::Context& ctx, const ChatRequest& req) {
  std::string body = json::Dump(BuildRequest(req, false));
  auto resp = DoRequest(ctx, "POST", endpoint_, headers(), body);
  if (!resp) return base::Fail(Error::Wrap("request failed", resp.error()));
  // The status must be taken before the response is released two lines further down; the body is
  // copied out in between.
  const int status = (*resp)->StatusCode();
  auto text = (*resp)->ReadAll();
  resp->reset();
  if (!text) return base::Fail(Error::Wrap("read response", text.error()));
  // Keep this wording: IsServerSideError finds the status by looking for "error ", three digits
  // and a colon, as in "API error 529: ...".
  if (status != 200) return base::Fail(base::Errorf("API error {}: {}", status, *text));
  auto parsed = json::Parse(*text);
  if (!parsed) return base::Fail(Error::Wrap("parse response", parsed.error()));
  if (!parsed->is_object()) return base::Fail(base::Errorf("parse response: reply is not a JSON object"));
  ChatResponse reply = ParseResponse(*parsed, *text);
  // A well-formed reply with status 200 can still hold nothing usable, and is then reported as a
  // failure.
  if (auto empty = EmptyReply(reply, *text)) return base::Fail(std::move(*empty));
  return reply;
}

base::Status AnthropicProvider::ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamCallback& cb) {
  std::string body = json::Dump(BuildRequest(req, true));
  auto resp = DoRequest(ctx, "POST", endpoint_, headers(), body);
  if (!resp) return base::Fail(Error::Wrap("request failed", resp.error()));
  const int status = (*resp)->StatusCode();
  if (status != 200) {
    auto text = (*resp)->ReadAll();
    // If the error body cannot be read, the status is still reported, with nothing after the
    // colon.
    return base::Fail(base::Errorf("API error {}: {}", status, text ? *text : std::string()));
  }
  // Shared by the wrapper around cb and the final step, so that a failure of the caller's own
  // callback can be told from one of the stream. It is read only after ProcessStream has returned.
  bool callback_failed = false;
  auto st = ProcessStream(**resp, [&](const StreamChunk& c) { return Emit(cb, c, callback_failed); });
  return StreamOutcomeForCaller(std::move(st), callback_failed);
}

base::Result<std::vector<std::vector<float>>> AnthropicProvider::Embed(const base::Context&,
                                                                       const std::vector<std::string>&) {
  return base::Fail("anthropic does not support native embeddings yet");
}

}  // namespace quorvane::provider
