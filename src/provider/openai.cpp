// The chat-completions client.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "provider/openai.hpp"
#include "provider/stream_chunks.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/http_client.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Error;
using base::Json;
using std::chrono::milliseconds;

using wire::Array;
using wire::Object;

namespace {

// Used in two ways: the constructor appends it to a base address that lacks it, and Embed looks
// for it to put the embeddings path in its place.
constexpr std::string_view kChatCompletionsPath = "/chat/completions";
constexpr std::string_view kEmbeddingModel = "text-embedding-3-small";
// Counts the first try too, so at most five waits follow. With the wait doubling from 1 second,
// failures on end sleep 1 + 2 + 4 + 8 + 16 = 31 seconds in all.
constexpr int kChatAttempts = 6;
// At most four waits, 1 + 2 + 4 + 8 = 15 seconds.
constexpr int kStreamAttempts = 5;
constexpr std::string_view kThinkingOpen = "<thinking>\n";
constexpr std::string_view kThinkingClose = "\n</thinking>\n\n";

// Token counts of a chat-completions "usage" object.
Usage UsageFromOpenAI(const Json& u) {
  Usage out;
  out.InputTokens = json::GetInt(u, "prompt_tokens");
  out.OutputTokens = json::GetInt(u, "completion_tokens");
  int64_t cached = 0;
  if (const Json* d = Object(u, "prompt_tokens_details")) cached = json::GetInt(*d, "cached_tokens");
  // Services put this count in one of two places. The larger is taken rather than the sum, so a
  // reply that fills in both is not counted twice: 1200 and 1200 stay 1200.
  out.CachedInputTokens = std::max(json::GetInt(u, "prompt_cache_hit_tokens"), cached);
  int64_t reasoning = 0;
  if (const Json* d = Object(u, "completion_tokens_details")) reasoning = json::GetInt(*d, "reasoning_tokens");
  out.ReasoningOutputTokens = std::max(json::GetInt(u, "reasoning_tokens"), reasoning);
  return out;
}

// The text of an "error" member: the message of an object, or the text itself.
std::optional<std::string> ErrorMessage(const Json& reply) {
  const Json* e = json::Find(reply, "error");
  // An explicit null is no error. An error object without a message still gives a set, though
  // empty, text, and Chat fails on it.
  if (!e || e->is_null()) return std::nullopt;
  if (e->is_string()) return e->get<std::string>();
  return json::GetString(*e, "message");
}

// A stream that ended with neither a finish reason nor [DONE]: the words make it a
// network failure that callers retry.
const char* const kCutStreamError = "reply ended before its finish reason: unexpected EOF";

// The failure a streamed "error" object reports: its message, led by its type, with
// its code (or else its type) as the error's code. A numeric code (an HTTP status, as
// gateways send it) reads like a status: "API error 502: <message>".
std::optional<base::Error> StreamError(const Json& chunk) {
  const Json* e = json::Find(chunk, "error");
  if (!e || e->is_null()) return std::nullopt;
  std::string message, type, code;
  int64_t status = 0;
  if (e->is_string()) {
    message = e->get<std::string>();
  } else if (e->is_object()) {
    message = json::GetString(*e, "message");
    type = json::GetString(*e, "type");
    code = json::GetString(*e, "code");
    if (const Json* c = json::Find(*e, "code"); c && c->is_number_integer()) status = c->get<int64_t>();
  }
  // Reached as well by an error member that is a number or an array: whatever its form, an error
  // that is not null fails the stream.
  if (message.empty()) message = "stream error";
  // With type "server_error" and message "busy" the text is "API error: server_error: busy". With
  // the integer code 502 the type gives way to the status: "API error 502: busy".
  std::string text = status > 0      ? fmt::format("API error {}: {}", status, message)
                     : type.empty() ? fmt::format("API error: {}", message)
                                    : fmt::format("API error: {}: {}", type, message);
  if (code.empty()) code = type;
  if (code.empty()) return base::Error(text);
  return base::Error::WithCode(code, text);
}

// Keeps a callback's error apart from a read error, because ChatStream describes just the latter
// as network trouble. By its words alone, a callback error that says "timeout" would look the
// same.
struct StreamOutcome {
  base::Status status;
  bool callback_failed = false;
};

}  // namespace

// 0 selects the default of 120 seconds. Other values below 30 seconds, negative ones included, are
// raised to 30: 5000 becomes 30000, while 45000 stays.
std::chrono::milliseconds OpenAIAttemptTimeout(int64_t ms) {
  if (ms == 0) return milliseconds(120'000);
  if (ms < 30'000) return milliseconds(30'000);
  return milliseconds(ms);
}

OpenAIProvider::OpenAIProvider(std::string api_key, std::string model, std::string base_url, std::string organization,
                               std::string project, int64_t attempt_timeout_ms)
    : api_key_(std::move(api_key)),
      model_(model.empty() ? "gpt-4o" : std::move(model)),
      organization_(std::move(organization)),
      project_(std::move(project)),
      attempt_timeout_(OpenAIAttemptTimeout(attempt_timeout_ms)) {
  // Accepts nothing, a base address or the full endpoint. A base ending in "/v1" or "/v1/" becomes
  // ".../v1/chat/completions" either way, and an address that already has the path is kept.
  if (base_url.empty()) {
    base_url_ = std::string(kOpenAIAPIBaseURL) + "/v1/chat/completions";
  } else if (base::EndsWith(base_url, kChatCompletionsPath)) {
    base_url_ = std::move(base_url);
  } else {
    if (base_url.back() == '/') base_url.pop_back();
    base_url_ = base_url + std::string(kChatCompletionsPath);
  }
  // Compares the parsed hosts and not the text, so a gateway that merely has the official name in
  // its path does not count. An address that cannot be parsed gives false, and BuildTree then
  // sends "max_tokens".
  auto address = platform::http::ParseAddress(base_url_);
  auto official = platform::http::ParseAddress(kOpenAIAPIBaseURL);
  max_completion_tokens_ = address && official && base::ToLower(address->host) == base::ToLower(official->host);
}

std::unique_ptr<OpenAIProvider> NewOpenAIProvider(std::string api_key, std::string model, std::string base_url,
                                                  std::string organization, std::string project,
                                                  int64_t attempt_timeout_ms) {
  return std::make_unique<OpenAIProvider>(std::move(api_key), std::move(model), std::move(base_url),
                                          std::move(organization), std::move(project), attempt_timeout_ms);
}

// Derived from the address, with the first match winning. An unknown host is called "openai", and
// so gets the same treatment in BuildTree as the official one.
std::string OpenAIProvider::Name() const {
  std::string u = base::ToLower(base_url_);
  auto has = [&](std::string_view m) { return u.find(m) != std::string::npos; };
  if (has("openrouter")) return "openrouter";
  if (has("deepseek")) return "deepseek";
  if (has("mistral")) return "mistral";
  if (has(kZhipuHostMarker) || has(kZhipuNewHostMarker)) return "zhipu";
  if (has("minimax")) return "minimax";
  if (has(kGeminiHostMarker)) return "gemini";
  if (has(kXAIHostMarker)) return "xai";
  return "openai";
}

RequestHeaders OpenAIProvider::headers() const {
  std::string name = Name();
  base::log::Printf("[OpenAI] Using API key: {} (Provider: {})", base::log::MaskKey(api_key_), name);
  RequestHeaders h;
  h["Content-Type"] = "application/json";
  // Left out without a key, so a service that wants none does not receive an empty bearer token.
  if (!api_key_.empty()) h["Authorization"] = "Bearer " + api_key_;
  if (!organization_.empty()) h["OpenAI-Organization"] = organization_;
  if (!project_.empty()) h["OpenAI-Project"] = project_;
  if (base::Contains(base_url_, kZhipuHostMarker) || base::Contains(base_url_, kZhipuNewHostMarker)) {
    h["Accept-Language"] = "en-US,en";
  }
  if (base::Contains(base_url_, "openrouter")) {
    h["HTTP-Referer"] = std::string(kProductWebURL);
    h["X-Title"] = "Quorvane";
  }
  return h;
}

bool OpenAIProvider::SendsMaxCompletionTokens() const { return max_completion_tokens_; }

namespace {

Json SystemMessage(const std::string& prompt) {
  Json m = Json::object();
  m["role"] = "system";
  m["content"] = prompt;
  return m;
}

Json ToolList(const std::vector<Tool>& tools) {
  Json list = Json::array();
  for (const auto& t : tools) {
    Json fn = Json::object();
    fn["name"] = t.Name;
    fn["description"] = t.Description;
    // The schema is JSON text already; Raw places it in the tree as JSON, where assigning the text
    // would make it a quoted string.
    fn["parameters"] = json::Raw(t.InputSchema);
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(fn);
    list.push_back(std::move(tool));
  }
  return list;
}

}  // namespace

// Builds the prompt and the tools afresh and leaves the stored parts alone; RequestText is the way
// that reuses them.
Json OpenAIProvider::BuildRequest(const ChatRequest& req, bool stream) const { return BuildTree(req, stream, nullptr); }

std::string OpenAIProvider::RequestText(const ChatRequest& req, bool stream) const {
  // A sub-agent's requests carry the same system prompt and tools on every turn: tens
  // of kilobytes written (escaped) once per client instead of once per request.
  std::shared_ptr<const WrittenParts> parts;
  {
    // Held just long enough to copy the pointer. The parts are const once stored, so they can be
    // read without the lock, and the copy keeps them alive until the text is written.
    std::lock_guard lock(written_mu_);
    parts = written_;
  }
  // Compared by content, so a changed prompt or tool is noticed at once. On the first call there
  // are no parts and both tests are false.
  const bool same_tools = parts && parts->tools == req.Tools;
  const bool same_prompt = parts && parts->system_prompt == req.SystemPrompt;
  if (!same_tools || !same_prompt) {
    auto fresh = std::make_shared<WrittenParts>();
    fresh->tools = req.Tools;
    // Each half is judged by itself: when just the prompt changed, the tools' text is carried over
    // and not written again.
    fresh->tools_text = same_tools          ? parts->tools_text
                        : req.Tools.empty() ? std::string()
                                            : json::Dump(ToolList(req.Tools));
    fresh->system_prompt = req.SystemPrompt;
    fresh->system_text = same_prompt                ? parts->system_text
                         : req.SystemPrompt.empty() ? std::string()
                                                    : json::Dump(SystemMessage(req.SystemPrompt));
    parts = fresh;
    // The stored parts are replaced whole and not edited, so a thread still using the former ones
    // is undisturbed. When two threads store different parts the later one stays, and each still
    // sends its own.
    std::lock_guard lock(written_mu_);
    written_ = parts;
  }
  return json::Dump(BuildTree(req, stream, parts.get()));
}

// Given parts must have been written from this same request: just the emptiness of the prompt and
// of the tools is tested here, not whether the texts agree.
Json OpenAIProvider::BuildTree(const ChatRequest& req, bool stream, const WrittenParts* parts) const {
  Json messages = Json::array();
  if (!req.SystemPrompt.empty()) {
    messages.push_back(parts ? json::Raw(parts->system_text) : SystemMessage(req.SystemPrompt));
  }
  for (const auto& msg : req.Messages) {
    if (!msg.ToolResults.empty()) {
      // Each result becomes a message of its own, tied to its call by the id. Two results and a
      // note from the user therefore give three messages, the note last.
      for (const auto& r : msg.ToolResults) {
        Json m = Json::object();
        m["role"] = "tool";
        m["content"] = r.Content;
        json::PutNonEmpty(m, "tool_call_id", r.ToolUseID);
        messages.push_back(std::move(m));
      }
      // Text that came with the results (a note from the user) follows them.
      if (!base::TrimSpace(msg.Content).empty()) {
        Json m = Json::object();
        m["role"] = msg.Role;
        m["content"] = msg.Content;
        messages.push_back(std::move(m));
      }
      continue;
    }
    Json m = Json::object();
    m["role"] = msg.Role;
    m["content"] = msg.Content;
    if (!msg.ToolUse.empty()) {
      // Reasoning goes back to the service just on messages that made tool calls; for others it is
      // left out.
      json::PutNonEmpty(m, "reasoning_content", msg.ReasoningContent);
      Json calls = Json::array();
      for (const auto& call : msg.ToolUse) {
        Json c = Json::object();
        c["id"] = call.ID;
        c["type"] = "function";
        Json fn = Json::object();
        fn["name"] = call.Name;
        // The API takes the arguments as a string that contains JSON, so the text is assigned as
        // it is and gets quoted, unlike the tool schemas.
        fn["arguments"] = call.Input.text;
        c["function"] = std::move(fn);
        calls.push_back(std::move(c));
      }
      m["tool_calls"] = std::move(calls);
    }
    messages.push_back(std::move(m));
  }

  Json j = Json::object();
  j["model"] = model_;
  j["messages"] = std::move(messages);
  // OpenAI's own service refuses "max_tokens" for its reasoning models and takes
  // "max_completion_tokens" for every model; compatible services know only the former.
  j[max_completion_tokens_ ? "max_completion_tokens" : "max_tokens"] =
      req.MaxTokens != 0 ? req.MaxTokens : int64_t{4096};
  // 0 stands for not set: the key is left out and the service applies its own default. The same
  // goes for top_p.
  json::PutNonZero(j, "temperature", req.Temperature);
  json::PutNonZero(j, "top_p", req.TopP);
  if (!req.Tools.empty()) j["tools"] = parts ? json::Raw(parts->tools_text) : ToolList(req.Tools);
  if (stream) {
    j["stream"] = true;
    std::string name = Name();
    // Asks for token counts within the stream, which ReadChatStream turns into usage chunks. Of
    // the names that Name can return, "mistral" and "zhipu" go without the option.
    if (name == "xai" || name == "gemini" || name == "openai" || name == "minimax" || name == "deepseek" ||
        name == "openrouter") {
      Json opts = Json::object();
      opts["include_usage"] = true;
      j["stream_options"] = std::move(opts);
    }
  }
  return j;
}

ChatResponse ParseResponse(const Json& reply) {
  ChatResponse out;
  out.ID = json::GetString(reply, "id");
  out.Model = json::GetString(reply, "model");
  const Json* choices = Array(reply, "choices");
  // Without a choice the result has just the id and the model; the usage is not read either.
  if (!choices || choices->empty()) return out;
  // Further choices are ignored, here as in the stream reader.
  const Json& first = (*choices)[0];
  if (const Json* msg = Object(first, "message")) {
    out.Content = json::GetString(*msg, "content");
    if (const Json* calls = Array(*msg, "tool_calls")) {
      for (const auto& c : *calls) {
        ToolUseBlock call;
        call.ID = json::GetString(c, "id");
        if (const Json* fn = Object(c, "function")) {
          call.Name = json::GetString(*fn, "name");
          // Kept as the text the model wrote and not parsed, so malformed arguments do not fail
          // the reply at this point.
          call.Input.text = json::GetString(*fn, "arguments");
        }
        out.ToolCalls.push_back(std::move(call));
      }
    }
  }
  out.StopReason = json::GetString(first, "finish_reason");
  if (const Json* u = Object(reply, "usage")) out.Usage = UsageFromOpenAI(*u);
  return out;
}

milliseconds RateLimitBackoff(std::string_view retry_after, milliseconds backoff) {
  std::string_view v = base::TrimSpace(retry_after);
  // At most two digits, so stoi can neither fail nor overflow. "3" gives 3000 ms; "0", "30" or an
  // HTTP date fall through to the computed wait.
  if (!v.empty() && v.size() <= 2 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int secs = std::stoi(std::string(v));
    if (secs >= 1 && secs <= 5) return milliseconds(secs * 1000);
  }
  // Adds 0 to 499 ms so that clients refused together do not all return together. A backoff of
  // 1000 gives 1000 to 1499 ms, while one of 4000 is cut to the cap of 3000.
  auto jitter = milliseconds(base::UnixNano() % 500);
  return std::min(backoff + jitter, milliseconds(3000));
}

milliseconds RateLimitBackoff(const HTTPResponse& resp, milliseconds backoff) {
  return RateLimitBackoff(resp.Header("Retry-After"), backoff);
}

namespace {

// Reads a chat-completions event stream. The outcome tells a callback's error apart
// from a failure to read.
StreamOutcome ReadChatStream(ByteSource& body, const StreamCallback& cb) {
  struct ToolEntry {
    std::string id;
    std::string name;
    std::string arguments;
  };
  bool reasoning_open = false;
  // Keyed by the call's index, because fragments of several calls may be interleaved. The map's
  // order makes the calls go out by index, whatever order they began in.
  std::map<int64_t, ToolEntry> tools;
  bool callback_failed = false;
  // A finish reason or [DONE] arrived: a body that ends without either was cut short.
  bool finished = false;
  // Any answer at all: text, reasoning, a tool call or a finish reason.
  bool answered = false;
  SentExcerpt sent;

  // Each chunk leaves through here, so Emit is handed the same failure flag every time.
  auto emit = [&](StreamChunk c) { return Emit(cb, std::move(c), callback_failed); };
  // The display text around reasoning, marked so that it never joins the answer.
  auto marker = [](std::string_view text) {
    StreamChunk c = TextChunk(std::string(text));
    c.ReasoningMarker = true;
    return c;
  };
  auto close_reasoning = [&]() -> base::Status {
    // Makes the call harmless when no reasoning is open, so each place that may end a reasoning
    // block can call it without asking first.
    if (!reasoning_open) return base::Ok();
    reasoning_open = false;
    return emit(marker(kThinkingClose));
  };

  auto on_data = [&](std::string_view payload) -> SSEResult {
    sent.Data(payload);
    // Must come before the parser, since this closing word is not JSON and would be taken for a
    // broken event.
    if (payload == "[DONE]") {
      // A stream that closes in good order but brought no text, reasoning, tool call or finish
      // reason is a failure, not an empty success.
      if (!answered) return std::unexpected(sent.EmptyAnswer());
      finished = true;
      if (auto st = close_reasoning(); !st) return std::unexpected(st.error());
      if (auto st = emit(StopChunk()); !st) return std::unexpected(st.error());
      return SSEControl::kStop;
    }
    auto parsed = json::Parse(payload);
    if (!parsed || !parsed->is_object()) return std::unexpected(SentExcerpt::BrokenEvent(payload));
    const Json& chunk = *parsed;
    // The service reports a failure mid-stream as an object with an "error" member and
    // then closes the stream.
    if (auto err = StreamError(chunk)) return std::unexpected(std::move(*err));
    // Read before the choices are tested, because the chunk that carries the usage may have an
    // empty list of choices and would be skipped below.
    if (const Json* u = Object(chunk, "usage")) {
      if (auto st = emit(UsageChunk(UsageFromOpenAI(*u))); !st) return std::unexpected(st.error());
    }
    const Json* choices = Array(chunk, "choices");
    if (!choices || choices->empty()) return SSEControl::kContinue;
    const Json& choice = (*choices)[0];
    // Lets a choice without a delta run through the same steps, so that its finish reason is still
    // seen.
    static const Json kEmpty = Json::object();
    const Json* delta = Object(choice, "delta");
    if (!delta) delta = &kEmpty;

    // Handled before the content, so a chunk that has both sends its reasoning first, then the
    // closing marker, then the answer.
    std::string reasoning = json::GetString(*delta, "reasoning_content");
    if (!reasoning.empty()) {
      answered = true;
      if (!reasoning_open) {
        base::log::Printf("[OpenAI] Starting reasoning block, first chunk: {}",
                          base::Quote(std::string_view(reasoning).substr(0, 50)));
        if (auto st = emit(marker(kThinkingOpen)); !st) return std::unexpected(st.error());
      }
      StreamChunk c = TextChunk(reasoning);
      // The piece travels twice in one chunk: as text for display and as reasoning that can be
      // kept apart from the answer.
      c.ReasoningDelta = reasoning;
      if (auto st = emit(std::move(c)); !st) return std::unexpected(st.error());
      reasoning_open = true;
    }

    std::string content = json::GetString(*delta, "content");
    if (!content.empty()) {
      answered = true;
      // The closing marker has to go out before the text, or the answer would appear inside the
      // thinking block.
      if (auto st = close_reasoning(); !st) return std::unexpected(st.error());
      if (auto st = emit(TextChunk(std::move(content))); !st) return std::unexpected(st.error());
    }

    if (const Json* calls = Array(*delta, "tool_calls")) {
      for (const auto& frag : *calls) {
        answered = true;
        if (auto st = close_reasoning(); !st) return std::unexpected(st.error());
        int64_t index = json::GetInt(frag, "index");
        std::string id = json::GetString(frag, "id");
        std::string name, args;
        if (const Json* fn = Object(frag, "function")) {
          name = json::GetString(*fn, "name");
          args = json::GetString(*fn, "arguments");
        }
        // The first fragment of an index creates the entry and later ones add to it: arguments
        // "{\"a\":" followed by "1}" join to {"a":1}.
        auto [it, created] = tools.try_emplace(index);
        ToolEntry& e = it->second;
        if (created) {
          e.id = std::move(id);
          e.name = std::move(name);
        } else {
          // Later fragments often lack the id and the name, so an empty one must not wipe what the
          // first brought. Both are replaced whole, while arguments are appended.
          if (!id.empty()) e.id = std::move(id);
          if (!name.empty()) e.name = std::move(name);
        }
        if (!args.empty()) e.arguments += args;
      }
    }

    std::string finish = json::GetString(choice, "finish_reason");
    if (!finish.empty()) {
      finished = answered = true;
      if (auto st = close_reasoning(); !st) return std::unexpected(st.error());
      // Each call is delivered once: a later finish reason does not repeat them.
      auto ready = std::move(tools);
      // A moved-from map is valid but its content is unspecified; clearing makes sure that later
      // fragments start from nothing.
      tools.clear();
      for (auto& [index, e] : ready) {
        ToolUseBlock call;
        call.ID = std::move(e.id);
        call.Name = std::move(e.name);
        call.Input.text = std::move(e.arguments);
        if (auto st = emit(ToolChunk(std::move(call))); !st) return std::unexpected(st.error());
      }
      // Sent after the tool calls, so a consumer that acts on the stop reason already has all of
      // them.
      StreamChunk stop;
      stop.Type = ChunkKind::kMessageDelta;
      stop.StopReason = std::move(finish);
      if (auto st = emit(std::move(stop)); !st) return std::unexpected(st.error());
    }
    // Reading goes on after a finish reason, as the usage chunk and [DONE] may still follow.
    return SSEControl::kContinue;
  };

  SSEOptions opts;
  opts.max_line = 64 * 1024;
  opts.initial_buffer = 64 * 1024;
  // These lines do not affect the answer; they are recorded for the error texts and reading goes
  // on.
  opts.other_line = [&](std::string_view line) -> SSEResult {
    sent.Line(line);
    return SSEControl::kContinue;
  };
  StreamOutcome out;
  out.status = ReadSSE(body, opts, on_data);
  out.callback_failed = callback_failed;
  // Looks just at reads that ended without an error, so an earlier and more exact failure is not
  // overwritten.
  if (out.status && !finished) {
    // A body with no event at all is no stream (an HTML page from a proxy, say), not
    // a stream the network cut.
    out.status = base::Fail(sent.NoStream() ? sent.NotAStream() : base::Error(kCutStreamError));
  }
  return out;
}

}  // namespace

base::Status OpenAIProvider::ProcessStream(ByteSource& body, const StreamCallback& cb) const {
  return ReadChatStream(body, cb).status;
}

base::Result<SentRequest> OpenAIProvider::send(const base::Context& ctx, const std::string& body,
                                               const RequestHeaders& h, bool stream) const {
  // A whole reply retries any failure of the sender while the context lasts; a stream
  // (which has no attempt time-out, since it may run long) only the transient ones.
  const int attempts = stream ? kStreamAttempts : kChatAttempts;
  const milliseconds attempt_timeout = stream ? milliseconds(0) : attempt_timeout_;
  milliseconds backoff(1000);
  bool rate_limit_retried = false;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Each attempt sends the same body and headers, so the client request id stays the same across
    // retries.
    auto r = DoRequestWithTimeout(ctx, "POST", base_url_, h, body, attempt_timeout);
    if (!r) {
      // No retry mends a fatal failure (a refused connection, an unknown host, a failed
      // TLS handshake).
      const bool retry = !IsFatalNetworkError(ctx, r.error()) && (!stream || IsRetryableNetworkError(r.error()));
      // A failure on the last attempt, or one whose wait does not fit, is returned at once without
      // sleeping first.
      if (attempt < attempts && retry && RetryFits(ctx, backoff)) {
        if (stream) {
          base::log::Printf("[OpenAI] Stream attempt {} failed: {}. Retrying...", attempt, r.error().message());
        } else {
          base::log::Printf("[OpenAI] Attempt {} failed: {}. Retrying with backoff...", attempt, r.error().message());
        }
        // A context that ends during the wait gives its own error here, in place of the network
        // failure that led to the wait.
        if (auto st = base::SleepContext(ctx, backoff); !st) return base::Fail(st.error());
        backoff *= 2;
        continue;
      }
      return base::Fail(base::Error::Wrap("request failed", r.error()));
    }
    milliseconds wait = r->Response->StatusCode() == 429 ? RateLimitBackoff(*r->Response, backoff) : backoff;
    // One 429 is retried per call. A second one is handed back as a normal reply, and the caller
    // turns its status into "API error 429".
    if (r->Response->StatusCode() == 429 && attempt < attempts && !rate_limit_retried && RetryFits(ctx, wait)) {
      rate_limit_retried = true;
      // The refused reply is let go before the sleep, so it is not held open while nothing reads
      // it.
      r->Response.reset();
      r->Cancel();
      base::log::Printf("[OpenAI] {}Rate limit reached (429). Retrying in {}... (Attempt {}/{})", stream ? "Stream " : "",
                        base::FormatDuration(wait), attempt, attempts - 1);
      if (auto st = base::SleepContext(ctx, wait); !st) return base::Fail(st.error());
      backoff *= 2;
      continue;
    }
    // Any other status, 500 included, counts as an answer and is not retried here. The caller
    // takes over the response together with its cancel function.
    return std::move(*r);
  }
  return base::Fail("request failed: no attempt left");
}

base::Result<ChatResponse> OpenAIProvider::Chat(const base::Context& ctx, const ChatRequest& req) {
  std::string body = RequestText(req, false);
  RequestHeaders h = headers();
  const std::string request_id = base::NewUUID();
  h["X-Client-Request-Id"] = request_id;

  auto sent = send(ctx, body, h, false);
  if (!sent) return base::Fail(sent.error());
  HTTPResponse& resp = *sent->Response;
  // Copied out because the response is released below, before the status is judged.
  const int status = resp.StatusCode();
  base::log::Printf("[OpenAI] Request {}: Status {}, X-Request-Id: {}", request_id, status, resp.Header("X-Request-Id"));
  auto text = resp.ReadAll();
  // Released once the whole body has been read; cancelling earlier could cut the read short.
  // `resp` refers to this object and must not be used afterwards.
  sent->Response.reset();
  sent->Cancel();
  if (!text) return base::Fail(base::Error::Wrap("read response", text.error()));
  if (status != 200) return base::Fail(base::Errorf("API error {}: {}", status, *text));
  auto parsed = json::Parse(*text);
  if (!parsed) return base::Fail(base::Error::Wrap("parse response", parsed.error()));
  if (!parsed->is_object()) return base::Fail(base::Errorf("parse response: reply is not a JSON object"));
  // A service can send an error object under status 200, so the body is checked even after the
  // status has passed.
  if (auto msg = ErrorMessage(*parsed)) return base::Fail(base::Errorf("API error: {}", *msg));
  ChatResponse reply = ParseResponse(*parsed);
  if (auto empty = EmptyReply(reply, *text)) return base::Fail(std::move(*empty));
  return reply;
}

base::Status OpenAIProvider::ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamCallback& cb) {
  std::string body = RequestText(req, true);
  RequestHeaders h = headers();
  const std::string request_id = base::NewUUID();
  h["X-Client-Request-Id"] = request_id;

  auto sent = send(ctx, body, h, true);
  if (!sent) return base::Fail(sent.error());
  HTTPResponse& resp = *sent->Response;
  const int status = resp.StatusCode();
  base::log::Printf("[OpenAI] Stream Request {}: Status {}, X-Request-Id: {}", request_id, status,
                    resp.Header("X-Request-Id"));
  if (status != 200) {
    auto text = resp.ReadAll();
    // A body that cannot be read still leaves the status to report, so the read error is dropped
    // in its favour.
    return base::Fail(base::Errorf("API error {}: {}", status, text ? *text : std::string()));
  }
  StreamOutcome out = ReadChatStream(resp, cb);
  // The stream is not started again here: chunks may have reached the callback already and would
  // be delivered twice. The added words tell the caller that the network was at fault, while a
  // callback's own error passes unchanged.
  if (!out.status && !out.callback_failed && IsRetryableNetworkError(out.status.error())) {
    return base::Fail(base::Error::Wrap("stream interrupted by network instability", out.status.error()));
  }
  return out.status;
}

base::Result<std::vector<std::vector<float>>> OpenAIProvider::Embed(const base::Context& ctx,
                                                                   const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  // No texts, no request: the empty result is returned without contacting the service.
  if (texts.empty()) return out;
  std::string url = base_url_;
  // Turns ".../v1/chat/completions" into ".../v1/embeddings", so both calls go to the same
  // service.
  if (size_t pos = url.find(kChatCompletionsPath); pos != std::string::npos) {
    url.replace(pos, kChatCompletionsPath.size(), "/embeddings");
  }
  Json req = Json::object();
  req["model"] = kEmbeddingModel;
  req["input"] = texts;
  // Goes straight to the sender and not through send(), so the retry loop above does not apply to
  // embeddings.
  auto resp = DoRequest(ctx, "POST", url, headers(), json::Dump(req));
  if (!resp) return base::Fail(resp.error());
  const int status = (*resp)->StatusCode();
  auto text = (*resp)->ReadAll();
  // Judged before the read error, so a failed status is reported even when its body broke off.
  if (status != 200) {
    return base::Fail(base::Errorf("OpenAI Embed error {}: {}", status, text ? *text : std::string()));
  }
  if (!text) return base::Fail(text.error());
  auto parsed = json::Parse(*text);
  if (!parsed) return base::Fail(parsed.error());
  if (const Json* data = Array(*parsed, "data")) {
    for (const auto& item : *data) {
      std::vector<float> vec;
      if (const Json* values = Array(item, "embedding")) {
        vec.reserve(values->size());
        // A value that is not a number becomes 0 and is not skipped, which keeps the vector's
        // length and the places of the values after it.
        for (const auto& v : *values) vec.push_back(v.is_number() ? v.get<float>() : 0.0f);
      }
      // Added even when the item had no embedding, so the vectors keep the positions of the
      // reply's items.
      out.push_back(std::move(vec));
    }
  }
  return out;
}

}  // namespace quorvane::provider
