// The Responses API client.
#include <fmt/format.h>

#include "provider/openai.hpp"
#include "provider/stream_chunks.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Json;
using wire::Array;
using wire::Object;
using std::chrono::milliseconds;

namespace {

// Kept in lower case, because NormalizeResponsesBaseURL compares it with a lower-cased copy of the
// address. Embed cuts the same text off again to get back to the service's base.
constexpr std::string_view kResponsesPath = "/responses";
// The type of reasoning output items, and of the blocks that keep them.
constexpr std::string_view kReasoningItemType = "reasoning";

// The cached and reasoning counts are copied beside the totals and not subtracted from them. A
// reply without a details object leaves that count at its default.
Usage UsageFromResponses(const Json& u) {
  Usage out;
  out.InputTokens = json::GetInt(u, "input_tokens");
  out.OutputTokens = json::GetInt(u, "output_tokens");
  if (const Json* d = Object(u, "input_tokens_details")) out.CachedInputTokens = json::GetInt(*d, "cached_tokens");
  if (const Json* d = Object(u, "output_tokens_details")) {
    out.ReasoningOutputTokens = json::GetInt(*d, "reasoning_tokens");
  }
  return out;
}

// The id of a function call: its "call_id", or its "id" when that is blank.
std::string CallID(const Json& item) {
  // Trimming comes before the emptiness test, so a "call_id" of blanks counts as missing. The
  // chosen id matters later: BuildRequest sends it back as the "call_id" of the call, and a tool
  // result has to carry the same one.
  std::string id(base::TrimSpace(json::GetString(item, "call_id")));
  if (id.empty()) id = std::string(base::TrimSpace(json::GetString(item, "id")));
  return id;
}

// Shared by the whole-reply parser and the stream, so both report a call in the same shape. The
// arguments stay as the text the service sent and are not parsed here; BuildRequest puts that text
// back unchanged.
ToolUseBlock FunctionCall(const Json& item) {
  ToolUseBlock call;
  call.ID = CallID(item);
  call.Name = json::GetString(item, "name");
  call.Input.text = json::GetString(item, "arguments");
  return call;
}

// A reasoning output item as it goes back into the next request's input: its type, id,
// summary, encrypted content and content, as the service sent them.
Json ReasoningInput(const Json& item) {
  // Runs twice in an item's life: when ReasoningBlock stores it and when BuildRequest sends it. A
  // second pass changes nothing, since it copies the same keys from its own output. Other fields
  // of the item, such as its status, are dropped.
  Json out = Json::object();
  out["type"] = "reasoning";
  for (const char* key : {"id", "summary", "encrypted_content", "content"}) {
    if (const Json* v = json::Find(item, key); v && !v->is_null()) out[key] = *v;
  }
  // An item that came without a summary, or with a null one, still goes out with the key, as an
  // empty array.
  if (!out.contains("summary")) out["summary"] = Json::array();
  return out;
}

// A reasoning output item kept as a block of the assistant message: the item itself
// (what goes back) in Data, its summary texts for people in Thinking.
ThinkingBlock ReasoningBlock(const Json& item) {
  ThinkingBlock b;
  b.Type = std::string(kReasoningItemType);
  // Joins the summary texts with a blank line between them. Empty parts are skipped before the
  // separator is added, so "A", "" and "B" give A and B with one blank line between, not two.
  if (const Json* summary = Array(item, "summary")) {
    for (const auto& part : *summary) {
      std::string text = json::GetString(part, "text");
      if (text.empty()) continue;
      if (!b.Thinking.empty()) b.Thinking += "\n\n";
      b.Thinking += text;
    }
  }
  // Stored as JSON text, which BuildRequest parses again. The encrypted content travels inside it
  // unread, so Data must not be rebuilt from Thinking, which holds the summary only.
  b.Data = json::Dump(ReasoningInput(item));
  return b;
}

// The stop reason of a reply that ended early for its output limit, as the other
// clients report it; "" for any other reply.
std::string TruncationStop(const Json& response) {
  // Both the status and the reason must match. "incomplete" with "max_output_tokens" gives
  // "max_tokens"; "incomplete" with "content_filter" gives "", which ProcessStream then treats as
  // a failed reply.
  if (json::GetString(response, "status") != "incomplete") return {};
  const Json* details = Object(response, "incomplete_details");
  if (details && json::GetString(*details, "reason") == "max_output_tokens") return "max_tokens";
  return {};
}

// "OpenAI Responses error: <code>: <message>", with the service's code as the error's
// code so that callers can tell a passing failure (server_error, rate_limit_exceeded)
// from a refused request (invalid_prompt).
base::Error ServiceError(const Json& error_object) {
  // Takes either a stream's "error" event itself, with code and message at its top level, or the
  // "error" object inside a failed response. An error without a code gets the plain form, with no
  // code attached.
  std::string code = json::GetString(error_object, "code");
  std::string message = json::GetString(error_object, "message");
  if (message.empty()) message = "stream error";
  if (code.empty()) return base::Errorf("OpenAI Responses error: {}", message);
  return base::Error::WithCode(code, fmt::format("OpenAI Responses error: {}: {}", code, message));
}

// The message of a reply's "error" object, when it has one.
std::optional<std::string> ReplyError(const Json& reply) {
  // A null "error" is the same as none. An object without a message still returns a value, an
  // empty string, so callers must test whether there is a value and not whether the text is empty.
  const Json* e = json::Find(reply, "error");
  if (!e || e->is_null()) return std::nullopt;
  if (e->is_string()) return e->get<std::string>();
  return json::GetString(*e, "message");
}

}  // namespace

std::string NormalizeResponsesBaseURL(std::string_view base_url) {
  std::string url(base::TrimSpace(base_url));
  if (url.empty()) return std::string(kOpenAIAPIBaseURL) + "/v1/responses";
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The lower-cased copy serves for matching only; the address returned keeps the case it was
  // configured with.
  std::string lower = base::ToLower(url);
  if (lower.ends_with(kResponsesPath)) return url;
  if (lower.ends_with("/chat/completions")) url.resize(url.size() - std::string_view("/chat/completions").size());
  return url + std::string(kResponsesPath);
}

// The time-out is kept in two forms: attempt_timeout_ is the adjusted value that Chat uses (5000
// ms becomes 30 s), while attempt_timeout_ms_ stays as configured for Embed to pass to the client
// it builds.
OpenAIResponsesProvider::OpenAIResponsesProvider(std::string api_key, std::string model, std::string base_url,
                                                 std::string organization, std::string project,
                                                 int64_t attempt_timeout_ms)
    : api_key_(std::move(api_key)),
      model_(model.empty() ? "gpt-5.5" : std::move(model)),
      base_url_(NormalizeResponsesBaseURL(base_url)),
      organization_(std::move(organization)),
      project_(std::move(project)),
      attempt_timeout_(OpenAIAttemptTimeout(attempt_timeout_ms)),
      attempt_timeout_ms_(attempt_timeout_ms) {}

std::unique_ptr<OpenAIResponsesProvider> NewOpenAIResponsesProvider(std::string api_key, std::string model,
                                                                    std::string base_url, std::string organization,
                                                                    std::string project,
                                                                    int64_t attempt_timeout_ms) {
  return std::make_unique<OpenAIResponsesProvider>(std::move(api_key), std::move(model), std::move(base_url),
                                                   std::move(organization), std::move(project), attempt_timeout_ms);
}

// Judged by the address alone, not by the model. An address matching neither marker is reported as
// "openai", including that of another compatible service.
std::string OpenAIResponsesProvider::Name() const {
  std::string u = base::ToLower(base_url_);
  if (u.find(kXAIHostMarker) != std::string::npos) return "xai";
  if (u.find("vorn") != std::string::npos) return "vorn";
  return "openai";
}

// Builds a new request id on each call, so Chat and ChatStream call it per request instead of
// keeping the result.
RequestHeaders OpenAIResponsesProvider::headers() const {
  RequestHeaders h;
  h["Content-Type"] = "application/json";
  if (!api_key_.empty()) h["Authorization"] = "Bearer " + api_key_;
  if (!organization_.empty()) h["OpenAI-Organization"] = organization_;
  if (!project_.empty()) h["OpenAI-Project"] = project_;
  h["X-Client-Request-Id"] = base::NewUUID();
  return h;
}

// Turns the history into a flat list of input items, in message order. One message can give
// several items: an assistant turn with reasoning, text and two calls gives reasoning, text, call,
// call. Roles appear on text items only; calls, results and reasoning are identified by their
// type.
Json OpenAIResponsesProvider::BuildRequest(const ChatRequest& req, bool stream) const {
  Json input = Json::array();
  // System messages of the history join the system prompt in "instructions".
  std::string instructions = req.SystemPrompt;
  // Writes "content" even when it is empty, so callers that want blank text left out test for it
  // first.
  auto text_item = [](const Message& msg) {
    Json item = Json::object();
    json::PutNonEmpty(item, "role", msg.Role);
    item["content"] = msg.Content;
    return item;
  };
  for (const auto& msg : req.Messages) {
    if (msg.Role == "system") {
      if (!base::TrimSpace(msg.Content).empty()) {
        if (!instructions.empty()) instructions += "\n\n";
        instructions += msg.Content;
      }
      continue;
    }
    // A message with tool results is handled here completely: its results come first, then its
    // text, and its Thinking and ToolUse are not looked at.
    if (!msg.ToolResults.empty()) {
      for (const auto& r : msg.ToolResults) {
        Json item = Json::object();
        item["type"] = "function_call_output";
        // This id pairs the output with the "function_call" item written from the earlier
        // assistant message.
        json::PutNonEmpty(item, "call_id", r.ToolUseID);
        json::PutNonEmpty(item, "output", r.Content);
        input.push_back(std::move(item));
      }
      // Text that came with the results follows them.
      if (!base::TrimSpace(msg.Content).empty()) input.push_back(text_item(msg));
      continue;
    }
    // The reasoning that led to this reply goes back ahead of the reply's output.
    for (const auto& block : msg.Thinking) {
      // Other block types do not hold a Responses item in Data, so they are left out.
      if (block.Type != kReasoningItemType) continue;
      // A block whose Data no longer parses to an object is skipped, and the rest of the request
      // is still built.
      auto item = json::Parse(block.Data);
      if (item && item->is_object()) input.push_back(ReasoningInput(*item));
    }
    // Text goes ahead of the calls and is left out when blank, as is usual for a turn that only
    // calls tools. A message without calls falls through to the plain text item below.
    if (!msg.ToolUse.empty()) {
      if (!base::TrimSpace(msg.Content).empty()) {
        Json item = Json::object();
        json::PutNonEmpty(item, "role", msg.Role);
        item["content"] = msg.Content;
        input.push_back(std::move(item));
      }
      for (const auto& call : msg.ToolUse) {
        Json item = Json::object();
        item["type"] = "function_call";
        json::PutNonEmpty(item, "call_id", call.ID);
        json::PutNonEmpty(item, "name", call.Name);
        json::PutNonEmpty(item, "arguments", call.Input.text);
        item["status"] = "completed";
        input.push_back(std::move(item));
      }
      continue;
    }
    input.push_back(text_item(msg));
  }

  Json j = Json::object();
  j["model"] = model_;
  json::PutNonEmpty(j, "instructions", instructions);
  j["input"] = std::move(input);
  // A limit of 0 means unset and becomes 4096, so a limit is sent with each request.
  j["max_output_tokens"] = req.MaxTokens != 0 ? req.MaxTokens : int64_t{4096};
  // Zero means unset here too: the key is left out and the service applies its own default.
  json::PutNonZero(j, "temperature", req.Temperature);
  json::PutNonZero(j, "top_p", req.TopP);
  // "tool_choice" goes with the tool list, so a request without tools carries neither key.
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : req.Tools) {
      Json tool = Json::object();
      tool["type"] = "function";
      tool["name"] = t.Name;
      json::PutNonEmpty(tool, "description", t.Description);
      json::PutNonEmpty(tool, "parameters", t.InputSchema);
      tools.push_back(std::move(tool));
    }
    j["tools"] = std::move(tools);
    j["tool_choice"] = "auto";
  }
  json::PutTrue(j, "stream", stream);
  // Written out although it is false, because the API stores responses by default.
  j["store"] = false;
  // Nothing is stored with the service, so its reasoning comes back encrypted with the
  // reply and goes out again with the next request.
  j["include"] = Json::array({"reasoning.encrypted_content"});
  return j;
}

ChatResponse ParseResponsesResponse(const Json& reply) {
  ChatResponse out;
  out.ID = json::GetString(reply, "id");
  out.Model = json::GetString(reply, "model");
  out.StopReason = json::GetString(reply, "status");
  // A finished reply keeps the service's status, such as "completed", as its stop reason; one cut
  // at the output limit gets "max_tokens" instead.
  if (std::string stop = TruncationStop(reply); !stop.empty()) out.StopReason = std::move(stop);
  out.Content = json::GetString(reply, "output_text");
  const Json* output = Array(reply, "output");
  if (output) {
    for (const auto& item : *output) {
      std::string type = json::GetString(item, "type");
      // Message parts are read only when the reply has no "output_text" of its own, or the answer
      // would appear twice. The test looks at the reply and not at out.Content, which grows in
      // this loop: with two messages, the second would otherwise be dropped.
      if (type == "message" && json::GetString(reply, "output_text").empty()) {
        if (const Json* parts = Array(item, "content")) {
          for (const auto& p : *parts) {
            if (json::GetString(p, "type") == "output_text") out.Content += json::GetString(p, "text");
          }
        }
      } else if (type == "function_call") {
        out.ToolCalls.push_back(FunctionCall(item));
      } else if (type == kReasoningItemType) {
        out.Thinking.push_back(ReasoningBlock(item));
      }
    }
  }
  if (const Json* u = Object(reply, "usage")) out.Usage = UsageFromResponses(*u);
  return out;
}

base::Result<ChatResponse> OpenAIResponsesProvider::Chat(const base::Context& ctx, const ChatRequest& req) {
  std::string body = json::Dump(BuildRequest(req, false));
  auto sent = DoRequestWithTimeout(ctx, "POST", base_url_, headers(), body, attempt_timeout_);
  if (!sent) return base::Fail(base::Error::Wrap("request failed", sent.error()));
  // Copied now because the response is released before the status is checked. The body is likewise
  // read in full first.
  const int status = sent->Response->StatusCode();
  auto text = sent->Response->ReadAll();
  sent->Response.reset();
  sent->Cancel();
  if (!text) return base::Fail(base::Error::Wrap("read response", text.error()));
  // Checked before parsing, since an error body need not be JSON; its raw text goes into the
  // message.
  if (status < 200 || status > 299) return base::Fail(base::Errorf("API error {}: {}", status, *text));
  auto parsed = json::Parse(*text);
  if (!parsed) return base::Fail(base::Error::Wrap("parse response", parsed.error()));
  if (!parsed->is_object()) return base::Fail(base::Errorf("parse response: reply is not a JSON object"));
  // A reply can report an error under a 2xx status, so the body is checked as well.
  if (auto msg = ReplyError(*parsed)) return base::Fail(base::Errorf("API error: {}", *msg));
  ChatResponse reply = ParseResponsesResponse(*parsed);
  if (auto empty = EmptyReply(reply, *text)) return base::Fail(std::move(*empty));
  return reply;
}

base::Status OpenAIResponsesProvider::ProcessStream(ByteSource& body, const StreamCallback& cb) const {
  bool callback_failed = false;
  // A reply that ended "failed" or "incomplete" without an error object: reported when
  // the stream ends, so a cut-short reply never passes as a finished one.
  std::optional<std::string> unfinished;
  // Whether the reply's end event (completed, incomplete or failed) came.
  bool ended = false;
  // Failures of the callback come back through this status; each use below returns them at once,
  // which ends the reading.
  auto emit = [&](StreamChunk c) { return Emit(cb, std::move(c), callback_failed); };

  SentExcerpt sent;
  auto on_data = [&](std::string_view payload) -> SSEResult {
    // Must be taken before sent.Data() records this payload, or no payload would count as the
    // first.
    const bool first = !sent.AnyData();
    sent.Data(payload);
    // As the very first payload, "[DONE]" means no answer came and is an error. Later it counts as
    // a proper end, but a failure already held in `unfinished` is still reported.
    if (payload == "[DONE]") {
      if (first) return std::unexpected(sent.EmptyAnswer());
      ended = true;
      return SSEControl::kStop;
    }
    auto parsed = json::Parse(payload);
    if (!parsed || !parsed->is_object()) return std::unexpected(SentExcerpt::BrokenEvent(payload));
    const Json& ev = *parsed;
    std::string type = json::GetString(ev, "type");
    const Json* response = Object(ev, "response");
    // Set for failed and incomplete replies too, so that they end with their own error and not as
    // a cut stream.
    if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") ended = true;
    // The end of a reply: its usage (when the event carries the reply), the stop
    // reason when one is given, then the stop.
    auto finish = [&](std::string stop_reason) -> SSEResult {
      unfinished.reset();
      // An event with a reply but no usage still gives a usage chunk, filled with defaults; an
      // event without the reply gives none.
      if (response) {
        const Json* u = Object(*response, "usage");
        if (auto st = emit(UsageChunk(u ? UsageFromResponses(*u) : Usage{})); !st) return std::unexpected(st.error());
      }
      if (!stop_reason.empty()) {
        if (auto st = emit(StopReasonChunk(std::move(stop_reason))); !st) return std::unexpected(st.error());
      }
      if (auto st = emit(StopChunk()); !st) return std::unexpected(st.error());
      return SSEControl::kContinue;
    };
    if (type == "response.output_text.delta") {
      std::string delta = json::GetString(ev, "delta");
      if (!delta.empty()) {
        if (auto st = emit(TextChunk(std::move(delta))); !st) return std::unexpected(st.error());
      }
    } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
      std::string delta = json::GetString(ev, "delta");
      if (!delta.empty()) {
        if (auto st = emit(ReasoningChunk(std::move(delta))); !st) return std::unexpected(st.error());
      }
    } else if (type == "response.output_item.done") {
      // Calls are taken whole from the finished item, so the events that stream their arguments
      // piece by piece match no branch and are passed over.
      const Json* item = Object(ev, "item");
      const std::string item_type = item ? json::GetString(*item, "type") : std::string();
      if (item_type == "function_call") {
        if (auto st = emit(ToolChunk(FunctionCall(*item))); !st) return std::unexpected(st.error());
      } else if (item_type == kReasoningItemType) {
        StreamChunk c;
        c.Type = ChunkKind::kThinkingBlock;
        c.Thinking = ReasoningBlock(*item);
        if (auto st = emit(std::move(c)); !st) return std::unexpected(st.error());
      }
    } else if (type == "response.completed") {
      return finish({});
    } else if (type == "error") {
      // The service gave up on the reply (overloaded, rate limited, ...).
      return std::unexpected(ServiceError(ev));
    } else if (type == "response.incomplete" && response && !TruncationStop(*response).empty()) {
      // Cut at the output limit: the text so far is the reply.
      return finish(TruncationStop(*response));
    } else if (type == "response.failed" || type == "response.incomplete") {
      if (response) {
        // An error object ends the stream at once, keeping the service's code. An error given as
        // plain text is caught by the next test, without a code.
        if (const Json* e = Object(*response, "error")) return std::unexpected(ServiceError(*e));
        if (auto msg = ReplyError(*response)) return std::unexpected(base::Errorf("OpenAI Responses error: {}", *msg));
      }
      std::string reason;
      if (response) {
        if (const Json* details = Object(*response, "incomplete_details")) reason = json::GetString(*details, "reason");
      }
      std::string word = type.substr(std::string_view("response.").size());
      // For "response.incomplete" with reason "content_filter" this gives "OpenAI Responses error:
      // response incomplete (content_filter)". Reading goes on, and the text is returned only
      // after the stream ends.
      unfinished = reason.empty() ? fmt::format("OpenAI Responses error: response {}", word)
                                  : fmt::format("OpenAI Responses error: response {} ({})", word, reason);
    }
    return SSEControl::kContinue;
  };

  SSEOptions opts;
  opts.max_line = 1024 * 1024;
  opts.initial_buffer = 64 * 1024;
  opts.other_line = [&](std::string_view line) -> SSEResult {
    sent.Line(line);
    return SSEControl::kContinue;
  };
  // The order of the checks decides which error the caller sees: a read, event or callback failure
  // first, then a reply that ended unfinished, and last a stream without an end event.
  auto st = ReadSSE(body, opts, on_data);
  if (!st) return st;
  if (unfinished) return base::Fail(*unfinished);
  if (!ended) return base::Fail(sent.NoStream() ? sent.NotAStream() : CutStream("response.completed"));
  return base::Ok();
}

base::Status OpenAIResponsesProvider::ChatStream(const base::Context& ctx, const ChatRequest& req,
                                                 const StreamCallback& cb) {
  std::string body = json::Dump(BuildRequest(req, true));
  // attempt_timeout_ is not applied here, unlike in Chat, so it does not limit how long an answer
  // may stream.
  auto sent = DoRequestWithTimeout(ctx, "POST", base_url_, headers(), body, milliseconds(0));
  if (!sent) return base::Fail(base::Error::Wrap("request failed", sent.error()));
  // Refers into `sent`, which therefore has to live until ProcessStream returns.
  HTTPResponse& resp = *sent->Response;
  const int status = resp.StatusCode();
  if (status < 200 || status > 299) {
    auto text = resp.ReadAll();
    // If the error body cannot be read either, the status is still reported, with empty text.
    return base::Fail(base::Errorf("API error {}: {}", status, text ? *text : std::string()));
  }
  // Separate from the flag inside ProcessStream, which its caller cannot see.
  // StreamOutcomeForCaller needs this one to tell a failure of the caller's callback from a
  // failure of the stream.
  bool callback_failed = false;
  auto st = ProcessStream(resp, [&](const StreamChunk& c) { return Emit(cb, c, callback_failed); });
  return StreamOutcomeForCaller(std::move(st), callback_failed);
}

base::Result<std::vector<std::vector<float>>> OpenAIResponsesProvider::Embed(const base::Context& ctx,
                                                                            const std::vector<std::string>& texts) {
  std::string base = base_url_;
  if (base.ends_with(kResponsesPath)) base.resize(base.size() - kResponsesPath.size());
  // Embeddings are left to a chat client built for this one call, with the same key, model,
  // organization and project.
  OpenAIProvider chat(api_key_, model_, base, organization_, project_, attempt_timeout_ms_);
  return chat.Embed(ctx, texts);
}

}  // namespace quorvane::provider
