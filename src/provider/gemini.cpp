// The native Gemini client.
#include "provider/gemini.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "provider/stream_chunks.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Error;
using base::Json;
using wire::Array;
using wire::Object;

namespace {

// ProcessStream puts this prefix on the ids it makes and FunctionNameFor takes it off again, so
// both must use the same one.
constexpr std::string_view kCallPrefix = "call_";
constexpr std::string_view kStopEndTurn = "end_turn";
constexpr std::string_view kStopMaxTokens = "max_tokens";
// A JSON value written across several lines outside the event framing is gathered up
// to this size; anything longer is dropped.
constexpr size_t kMaxLooseJSON = 64 * 1024;

// Finish reasons under which the service withheld the reply's content. A constant
// table: a set here was built at the start of every command.
constexpr std::string_view kBlockedReasons[] = {
    "SAFETY",
    "RECITATION",
    "BLOCKLIST",
    "PROHIBITED_CONTENT",
    "SPII",
    "LANGUAGE",
    "IMAGE_SAFETY",
    "IMAGE_PROHIBITED_CONTENT",
    "IMAGE_RECITATION",
};

// An empty role is still written as "role": "". The system instruction and the embedding texts use
// it that way, since neither belongs to a speaker.
Json Content(std::string role, Json parts) {
  Json c = Json::object();
  c["role"] = std::move(role);
  c["parts"] = std::move(parts);
  return c;
}

Json TextPart(const std::string& text) {
  Json p = Json::object();
  p["text"] = text;
  return p;
}

// The function name a tool result answers: the name of the call with that id in the
// conversation before it; otherwise the id without its "call_" prefix.
std::string FunctionNameFor(const std::vector<Message>& messages, size_t index, const std::string& id) {
  // Walks back from the message holding the result to the first one; testing before the decrement
  // lets the unsigned index stop after 0. The nearest call wins, which matters because ids are
  // unique only within one reply: "call_a_2" may be the second call of "a" in one reply and the
  // first call of "a_2" in a later one.
  for (size_t i = index + 1; i-- > 0;) {
    for (const auto& call : messages[i].ToolUse) {
      if (call.ID == id && !call.Name.empty()) return call.Name;
    }
  }
  if (base::StartsWith(id, kCallPrefix)) return id.substr(kCallPrefix.size());
  return id;
}

}  // namespace

GeminiProvider::GeminiProvider(std::string api_key, std::string model, std::string api_base)
    : api_key_(std::move(api_key)), model_(std::move(model)) {
  base_ = std::string(base::TrimSpace(api_base));
  if (base_.empty()) base_ = std::string(kGeminiAPIBaseURL);
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::unique_ptr<GeminiProvider> NewGeminiProvider(std::string api_key, std::string model, std::string api_base) {
  return std::make_unique<GeminiProvider>(std::move(api_key), std::move(model), std::move(api_base));
}

std::string GeminiProvider::MethodURL(std::string_view model, std::string_view method) const {
  return fmt::format("{}/v1beta/models/{}:{}", base_, model, method);
}

// With an empty key there is nothing to hide, and an empty search text would name no particular
// place to replace.
std::string GeminiProvider::scrub(std::string_view text) const {
  if (api_key_.empty()) return std::string(text);
  return base::ReplaceAll(text, api_key_, "***");
}

// Turns each message into one entry whose parts come in a fixed order: text, then calls, then
// results. The whole list is needed, not just one message, because a result carries only an id and
// its function name has to be found among the earlier calls.
Json GeminiProvider::ConvertMessages(const std::vector<Message>& messages) {
  Json contents = Json::array();
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& msg = messages[i];
    Json parts = Json::array();
    if (!msg.Content.empty()) parts.push_back(TextPart(msg.Content));
    for (const auto& call : msg.ToolUse) {
      Json fc = Json::object();
      fc["name"] = call.Name;
      Json args;  // null unless the stored input is a JSON object
      if (!call.Input.empty()) {
        // The parse only checks the shape; what is sent is the stored input itself. Input that is
        // broken JSON, a list or a plain value goes out as null args instead of failing the whole
        // request.
        auto parsed = json::Parse(call.Input.text);
        if (parsed && parsed->is_object()) args = json::Raw(call.Input);
      }
      fc["args"] = std::move(args);
      Json p = Json::object();
      p["functionCall"] = std::move(fc);
      // The service wants its signature back on the very part it came with.
      json::PutNonEmpty(p, "thoughtSignature", call.ThoughtSignature);
      parts.push_back(std::move(p));
    }
    for (const auto& result : msg.ToolResults) {
      Json response = Json::object();
      response["content"] = result.Content;
      Json fr = Json::object();
      fr["name"] = FunctionNameFor(messages, i, result.ToolUseID);
      fr["response"] = std::move(response);
      Json p = Json::object();
      p["functionResponse"] = std::move(fr);
      parts.push_back(std::move(p));
    }
    // A message with no text, calls or results would give an entry with an empty parts list, so it
    // is left out.
    if (parts.empty()) continue;
    // Only "assistant" maps to "model"; every other role, including that of messages carrying tool
    // results, is sent as "user".
    contents.push_back(Content(msg.Role == "assistant" ? "model" : "user", std::move(parts)));
  }
  return contents;
}

Json GeminiProvider::BuildRequest(const ChatRequest& req) const {
  Json j = Json::object();
  j["contents"] = ConvertMessages(req.Messages);
  if (!req.SystemPrompt.empty()) {
    Json parts = Json::array();
    parts.push_back(TextPart(req.SystemPrompt));
    j["systemInstruction"] = Content("", std::move(parts));
  }
  Json gen = Json::object();
  // Zero stands for "not set", so the key is left out and the service applies its own default. The
  // generationConfig object is sent even when it ends up empty.
  json::PutNonZero(gen, "maxOutputTokens", req.MaxTokens);
  json::PutNonZero(gen, "temperature", req.Temperature);
  j["generationConfig"] = std::move(gen);
  if (!req.Tools.empty()) {
    Json decls = Json::array();
    for (const auto& t : req.Tools) {
      Json d = Json::object();
      d["name"] = t.Name;
      d["description"] = t.Description;
      d["parameters"] = json::Raw(t.InputSchema);
      decls.push_back(std::move(d));
    }
    // All functions go into a single tool entry: two tools give a "tools" list of one element
    // holding two declarations.
    Json tool = Json::object();
    tool["functionDeclarations"] = std::move(decls);
    Json tools = Json::array();
    tools.push_back(std::move(tool));
    j["tools"] = std::move(tools);
  }
  return j;
}

// Drives ReadSSE with two handlers: on_data takes the events and opts.other_line the lines outside
// them. Both share the state below, and after the read that state decides between an error, a
// plain return and the closing chunk. Chunks reach the callback in the order the service sent
// their content.
base::Status GeminiProvider::ProcessStream(ByteSource& body, const StreamCallback& cb) const {
  std::set<std::string> used_ids;  // tool-call ids handed out in this reply
  // Stays "end_turn" unless a candidate finishes with MAX_TOKENS; tool calls do not change it.
  std::string stop_reason(kStopEndTurn);
  bool no_stop = false;  // the callback or the reply failed: no closing chunk
  std::string loose;     // a JSON value arriving outside the event framing
  // Any answer at all: text, reasoning, a tool call or a finish reason.
  bool answered = false;
  // Keeps note of both events and loose lines, so that an answer without content can be reported
  // with what actually arrived.
  SentExcerpt sent;

  // Ends the reading with an error and marks the reply as failed, so the caller of the stream sees
  // the error and no closing chunk.
  auto stop_with = [&](Error e) -> SSEResult {
    no_stop = true;
    return std::unexpected(std::move(e));
  };
  // What the service sent, quoted in the errors for an unusable answer; scrubbed like
  // every other error of this client.
  auto unusable = [&](const Error& e) { return Error(scrub(e.message())); };
  // Every chunk but the closing one goes through here. When the callback refuses a chunk, its
  // error is handed back to end the reading, and the callback is not called again for a stop.
  auto emit = [&](const StreamChunk& c) -> base::Status {
    auto st = cb(c);
    if (!st) no_stop = true;
    return st;
  };

  // An error object ({"error": {...}} or a list holding one) as this client reports it.
  auto error_of = [&](const Json& v) -> std::optional<Error> {
    // For a list only the first element is examined; an empty list holds no error.
    const Json* obj = &v;
    if (v.is_array()) {
      if (v.empty()) return std::nullopt;
      obj = &v[0];
    }
    const Json* e = Object(*obj, "error");
    if (!e) return std::nullopt;
    const int64_t code = json::GetInt(*e, "code");
    // With code 503, message "busy" and status "UNAVAILABLE" the text is "gemini error 503: busy
    // (UNAVAILABLE)". The number has to stay in this place and form, since IsServerSideError is
    // described as recognising such texts. A missing code leaves the number out.
    std::string text = code != 0 ? fmt::format("gemini error {}: {}", code, json::GetString(*e, "message"))
                                 : fmt::format("gemini error: {}", json::GetString(*e, "message"));
    if (std::string status = json::GetString(*e, "status"); !status.empty()) text += " (" + status + ")";
    return Error(scrub(text));
  };

  auto on_reply = [&](const Json& reply) -> SSEResult {
    // Usage is handled before the block checks, so token counts are delivered even for a prompt
    // the service then refuses.
    if (const Json* u = Object(reply, "usageMetadata")) {
      Usage usage;
      usage.InputTokens = json::GetInt(*u, "promptTokenCount");
      usage.OutputTokens = json::GetInt(*u, "candidatesTokenCount");
      usage.ReasoningOutputTokens = json::GetInt(*u, "thoughtsTokenCount");
      if (auto st = emit(UsageChunk(usage)); !st) return std::unexpected(st.error());
    }
    if (const Json* fb = Object(reply, "promptFeedback")) {
      if (std::string why = json::GetString(*fb, "blockReason"); !why.empty()) {
        return stop_with(base::Errorf("gemini response blocked: {}", why));
      }
    }
    const Json* candidates = Array(reply, "candidates");
    // A reply may carry usage alone; that is not an error and the stream goes on.
    if (!candidates) return SSEControl::kContinue;
    for (const auto& cand : *candidates) {
      // A finish reason counts as an answer by itself, so a reply that ends with STOP and no text
      // is not reported as empty.
      if (!json::GetString(cand, "finishReason").empty()) answered = true;
      const Json* content = Object(cand, "content");
      const Json* parts = content ? Array(*content, "parts") : nullptr;
      if (parts) {
        for (const auto& part : *parts) {
          // A part is not assumed to hold one thing only: its text is sent first and a function
          // call in the same part is still picked up below.
          if (std::string text = json::GetString(part, "text"); !text.empty()) {
            // A thought part is the model's reasoning, never part of the answer.
            StreamChunk c = json::GetBool(part, "thought") ? ReasoningChunk(std::move(text)) : TextChunk(std::move(text));
            answered = true;
            if (auto st = emit(c); !st) return std::unexpected(st.error());
          }
          const Json* fc = Object(part, "functionCall");
          if (!fc) continue;
          answered = true;
          ToolUseBlock call;
          call.Name = json::GetString(*fc, "name");
          call.ID = std::string(kCallPrefix) + call.Name;
          // Three calls of "read" get "call_read", "call_read_2" and "call_read_3". Testing
          // against the ids in use, rather than counting calls per name, also avoids a clash with
          // a function that is itself named "read_2".
          for (int n = 2; used_ids.count(call.ID) != 0; ++n)
            call.ID = fmt::format("{}{}_{}", kCallPrefix, call.Name, n);
          used_ids.insert(call.ID);
          const Json* args = json::Find(*fc, "args");
          // Missing args become the JSON text "null", so the input is not left as an empty string
          // that would not parse as JSON.
          call.Input = args ? json::ToRaw(*args) : protocol::RawJson{"null"};
          if (call.Input.empty()) call.Input.text = "null";
          call.ThoughtSignature = json::GetString(part, "thoughtSignature");
          if (auto st = emit(ToolChunk(std::move(call))); !st) return std::unexpected(st.error());
        }
      }
      // The finish reason is looked at after the parts, so content that came along with it has
      // already been delivered, even when the reason then turns out to be a failure.
      const std::string finish = json::GetString(cand, "finishReason");
      if (finish.empty() || finish == "STOP" || finish == "FINISH_REASON_UNSPECIFIED") continue;
      if (finish == "MAX_TOKENS") {
        stop_reason = std::string(kStopMaxTokens);
        // The reason is sent at once as a delta and kept for the closing chunk, while reading goes
        // on because further candidates or usage may follow.
        StreamChunk c;
        c.Type = ChunkKind::kMessageDelta;
        c.StopReason = stop_reason;
        if (auto st = emit(c); !st) return std::unexpected(st.error());
        continue;
      }
      std::string detail = json::GetString(cand, "finishMessage");
      // With finish "SAFETY" and message "try again" the error reads "gemini response blocked:
      // SAFETY: try again"; without a message only the reason is named.
      detail = detail.empty() ? finish : finish + ": " + detail;
      // The table only chooses the wording, "blocked" or "failed". Any reason not handled above
      // ends the stream with an error, including one this client does not know.
      if (std::ranges::find(kBlockedReasons, finish) != std::end(kBlockedReasons)) {
        return stop_with(base::Errorf("gemini response blocked: {}", detail));
      }
      return stop_with(base::Errorf("gemini response failed: {}", detail));
    }
    return SSEControl::kContinue;
  };

  auto on_data = [&](std::string_view payload) -> SSEResult {
    // A proper event ends any half-gathered loose value, so lines from before and after it are
    // never joined into one.
    loose.clear();
    sent.Data(payload);
    // The service sends no end event; an empty event or an end marker a relay adds says
    // nothing.
    if (payload.empty() || payload == "[DONE]") return SSEControl::kContinue;
    // The reader hands over whole lines, however the bytes arrived: an event that does
    // not parse is broken, and what came before it is not the whole answer.
    auto parsed = json::Parse(payload);
    if (!parsed) return stop_with(unusable(SentExcerpt::BrokenEvent(payload)));
    // The error check must come before the object check: an error may arrive wrapped in a list,
    // which the next line would reject as a broken event.
    if (auto err = error_of(*parsed)) return stop_with(std::move(*err));
    if (!parsed->is_object()) return stop_with(unusable(SentExcerpt::BrokenEvent(payload)));
    return on_reply(*parsed);
  };

  // The service may end a stream with a bare (often pretty-printed) JSON error object
  // instead of an event: gather such lines until they form one JSON value.
  SSEOptions opts;
  opts.max_line = 64 * 1024;
  opts.other_line = [&](std::string_view line) -> SSEResult {
    sent.Line(line);
    std::string_view t = base::TrimSpace(line);
    // Gathering begins only at a line opening with a brace or bracket; once begun, every further
    // line is taken whatever it starts with.
    if (loose.empty() && !(base::StartsWith(t, "{") || base::StartsWith(t, "["))) return SSEControl::kContinue;
    loose.append(line).push_back('\n');
    if (loose.size() > kMaxLooseJSON) {
      loose.clear();
      return SSEControl::kContinue;
    }
    // The text is parsed again after each line. For an error spread over "{", its inner lines and
    // "}", the attempts fail until the last line completes it.
    auto parsed = json::Parse(loose);
    if (!parsed) return SSEControl::kContinue;  // not complete yet
    // A complete value is used up whether or not it is an error, so the next one starts from an
    // empty buffer. A value without an error is ignored.
    loose.clear();
    if (auto err = error_of(*parsed)) return stop_with(std::move(*err));
    return SSEControl::kContinue;
  };

  base::Status st = ReadSSE(body, opts, on_data);
  // Considered only when the read itself went well. Whatever is still in the buffer never parsed,
  // so its raw text is quoted, cut to 300 bytes at most, instead of a code and message.
  if (st && base::Contains(loose, "\"error\"")) {
    // The body ended inside an error object that never closed.
    std::string text(base::TruncateUTF8(base::TrimSpace(loose), 300));
    return base::Fail(base::Errorf("gemini error: {}", scrub(text)));
  }
  // The reply has already failed or the callback has refused a chunk, so the status is returned
  // without a closing chunk.
  if (no_stop) return st;
  if (st && !answered) {
    // A body with no event at all is no stream (an HTML page from a proxy, say).
    return base::Fail(unusable(sent.NoStream() ? sent.NotAStream() : sent.EmptyAnswer()));
  }
  // Also reached when the transport broke off midway: the callback then gets its closing chunk and
  // the caller still gets the read error through the returned status.
  StreamChunk stop;
  stop.Type = ChunkKind::kMessageStop;
  stop.StopReason = stop_reason;
  base::log::Dropped(cb(stop), "stream stop");  // the reply is over either way
  return st;
}

base::Status GeminiProvider::ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamCallback& cb) {
  const std::string model = model_.empty() ? std::string(kGeminiDefaultModel) : model_;
  // "alt=sse" asks for the reply as server-sent events, the form ProcessStream reads.
  std::string url = MethodURL(model, "streamGenerateContent") + "?alt=sse&key=" + api_key_;
  RequestHeaders h;
  h["Content-Type"] = "application/json";
  auto resp = DoRequest(ctx, "POST", url, h, json::Dump(BuildRequest(req)));
  // A transport error may quote the address, so its text is scrubbed before it is passed on,
  // together with the original error.
  if (!resp) return base::Fail(Error::WrapMessage(scrub("gemini request: " + resp.error().message()), resp.error()));
  const int status = (*resp)->StatusCode();
  if (status != 200) {
    // The body is read only to explain the failure. If that read fails too, the status is still
    // reported, with empty text after it.
    auto text = (*resp)->ReadAll();
    return base::Fail(base::Errorf("gemini error {}: {}", status, scrub(text ? *text : std::string())));
  }
  return ProcessStream(**resp, cb);
}

base::Result<ChatResponse> GeminiProvider::Chat(const base::Context& ctx, const ChatRequest& req) {
  ChatResponse out;
  // Sorts the chunks of ChatStream into one response. It accepts every chunk, so the stream ends
  // early only for reasons of its own.
  auto collect = [&](const StreamChunk& c) -> base::Status {
    if (c.Type == ChunkKind::kContentBlockDelta) {
      out.Content += AnswerText(c);
    } else if (c.Type == ChunkKind::kToolUse && c.ToolUse) {
      out.ToolCalls.push_back(*c.ToolUse);
    } else if (c.Type == ChunkKind::kUsage && c.Usage) {
      // Usage may be reported several times in one stream, and the last positive figure replaces
      // the earlier one instead of being added: 10, then 25, then 0 leaves 25.
      auto take = [](int64_t& dst, int64_t v) {
        if (v > 0) dst = v;
      };
      take(out.Usage.InputTokens, c.Usage->InputTokens);
      take(out.Usage.OutputTokens, c.Usage->OutputTokens);
      take(out.Usage.CachedInputTokens, c.Usage->CachedInputTokens);
      take(out.Usage.CacheCreationTokens, c.Usage->CacheCreationTokens);
      take(out.Usage.ReasoningOutputTokens, c.Usage->ReasoningOutputTokens);
    } else if ((c.Type == ChunkKind::kMessageDelta || c.Type == ChunkKind::kMessageStop) && !c.StopReason.empty()) {
      out.StopReason = c.StopReason;
    }
    return base::Ok();
  };
  // On failure what was collected so far is dropped and only the error is returned.
  if (auto st = ChatStream(ctx, req, collect); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<std::vector<float>>> GeminiProvider::Embed(const base::Context& ctx,
                                                                    const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  // No texts means no request: the result is an empty list, and texts[0] below can rely on at
  // least one entry.
  if (texts.empty()) return out;

  auto content_of = [](const std::string& text) {
    Json parts = Json::array();
    parts.push_back(TextPart(text));
    return Content("", std::move(parts));
  };
  auto values_of = [](const Json& embedding) {
    std::vector<float> vec;
    if (const Json* values = Array(embedding, "values")) {
      vec.reserve(values->size());
      // An entry that is not a number becomes 0 rather than being skipped, so the other values
      // keep their positions and the vector its length.
      for (const auto& v : *values) vec.push_back(v.is_number() ? v.get<float>() : 0.0f);
    }
    return vec;
  };

  // One text and several texts use different methods with different bodies and replies: "content"
  // answered by "embedding", or "requests" answered by "embeddings". The same flag must therefore
  // steer the body, the address, the error text and the reading of the reply.
  const bool batch = texts.size() > 1;
  Json body = Json::object();
  if (batch) {
    Json requests = Json::array();
    for (const auto& t : texts) {
      Json r = Json::object();
      r["content"] = content_of(t);
      // In a batch each request names the model itself, in the "models/..." form, besides the
      // model in the address.
      r["model"] = "models/" + std::string(kGeminiEmbeddingModel);
      requests.push_back(std::move(r));
    }
    body["requests"] = std::move(requests);
  } else {
    body["content"] = content_of(texts[0]);
  }
  std::string url =
      MethodURL(kGeminiEmbeddingModel, batch ? "batchEmbedContents" : "embedContent") + "?key=" + api_key_;
  RequestHeaders h;
  h["Content-Type"] = "application/json";
  auto resp = DoRequest(ctx, "POST", url, h, json::Dump(body));
  if (!resp) return base::Fail(resp.error());
  const int status = (*resp)->StatusCode();
  // The body is read before the status is judged because an error reply needs it too. A failed
  // read matters only after status 200; before that the status is the more useful error.
  auto text = (*resp)->ReadAll();
  if (status != 200) {
    return base::Fail(base::Errorf("gemini {}embed error {}: {}", batch ? "batch " : "", status,
                                   scrub(text ? *text : std::string())));
  }
  if (!text) return base::Fail(text.error());
  auto parsed = json::Parse(*text);
  if (!parsed) return base::Fail(parsed.error());
  if (batch) {
    if (const Json* list = Array(*parsed, "embeddings")) {
      // Vectors are added in the order of the reply's list.
      for (const auto& e : *list) out.push_back(values_of(e));
    }
    return out;
  }
  const Json* embedding = Object(*parsed, "embedding");
  if (!embedding) return base::Fail("gemini embed: reply has no embedding");
  out.push_back(values_of(*embedding));
  return out;
}

}  // namespace quorvane::provider
