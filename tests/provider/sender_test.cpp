// The SSE reader, the retrying sender with its network events, the error tests and the
// user messages for provider errors.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/sender.hpp"
#include "provider/sse.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/env.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::HttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- SSE reader ------------------------------------------------------------------------

struct Seen {
  std::vector<std::string> data;
  std::vector<std::string> other;
};

// opts is a copy because other_line is replaced here, so a caller's own other_line would be lost.
// A payload is recorded before on sees it, which is why a payload that on refuses still shows up
// in seen.data.
base::Status Read(ByteSource& src, SSEOptions opts, Seen& seen, std::function<SSEResult(std::string_view)> on = {}) {
  opts.other_line = [&](std::string_view line) -> SSEResult {
    seen.other.emplace_back(line);
    return SSEControl::kContinue;
  };
  return ReadSSE(src, opts, [&](std::string_view payload) -> SSEResult {
    seen.data.emplace_back(payload);
    return on ? on(payload) : SSEResult(SSEControl::kContinue);
  });
}

TEST(SSEReader, SplitsLinesTheSameWhateverThePieceSize) {
  // The comment line and the blank line reach neither list. "data:" without the space does not
  // count as data and goes to the other lines, as does the bare JSON, while "data: " gives an
  // empty payload. The last line has no newline and is delivered all the same.
  const std::string body =
      ": keep-alive\r\n"
      "event: delta\n"
      "data: {\"a\":1}\r\n"
      "\n"
      "data:{\"tight\":true}\n"
      "data: \n"
      "{\"error\":{\"code\":500}}\n"
      "data: last-without-newline";
  // One-byte pieces separate \r from \n and split the prefix, so the reader has to carry a partial
  // line from one read to the next.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
    SCOPED_TRACE(piece);
    StringSource src(body, piece);
    Seen seen;
    ASSERT_TRUE(Read(src, SSEOptions{}, seen));
    EXPECT_THAT(seen.data, ElementsAre("{\"a\":1}", "", "last-without-newline"));
    EXPECT_THAT(seen.other, ElementsAre("event: delta", "data:{\"tight\":true}", "{\"error\":{\"code\":500}}"));
  }
}

TEST(SSEReader, HandlerErrorAndStopEndReadingAsTheHandlerSays) {
  const std::string body = "data: 1\ndata: 2\ndata: 3\n";
  {
    StringSource src(body, 1);
    Seen seen;
    // An error text that looks like a network failure must still come back as it is.
    auto st = Read(src, SSEOptions{}, seen, [](std::string_view p) -> SSEResult {
      // The reader hands the handler's error back with its code as well as its text, and payload 3
      // is never reached.
      if (p == "2") return std::unexpected(base::Error::WithCode("mine", "i/o timeout in callback"));
      return SSEControl::kContinue;
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "i/o timeout in callback");
    EXPECT_TRUE(st.error().Is("mine"));
    EXPECT_THAT(seen.data, ElementsAre("1", "2"));
  }
  {
    StringSource src(body);
    Seen seen;
    auto st = Read(src, SSEOptions{}, seen, [](std::string_view p) -> SSEResult {
      return p == "2" ? SSEControl::kStop : SSEControl::kContinue;
    });
    EXPECT_TRUE(st);
    EXPECT_THAT(seen.data, ElementsAre("1", "2"));
  }
}

TEST(SSEReader, LineLimitAndReadErrors) {
  SSEOptions opts;
  // The limit counts the prefix: six bytes of "data: " and ten of payload make exactly 16.
  opts.max_line = 16;
  const std::string at_limit = "data: " + std::string(10, 'x');  // 16 bytes
  {
    // With its \r the first line measures 17 bytes and still passes, so the line ending does not
    // count. The second line ends with the input, with no newline.
    StringSource src(at_limit + "\r\n" + at_limit, 3);
    Seen seen;
    EXPECT_TRUE(Read(src, opts, seen));
    EXPECT_EQ(seen.data.size(), 2u);
  }
  for (size_t piece : {size_t{0}, size_t{5}}) {
    // One more byte makes 17, and the read fails there. The line before it has already been
    // delivered; nothing after it is.
    StringSource src("data: ok\n" + at_limit + "y\ndata: never\n", piece);
    Seen seen;
    auto st = Read(src, opts, seen);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kLineTooLongCode));
    EXPECT_THAT(seen.data, ElementsAre("ok"));
  }
  {
    // When the source ends in an error, the unfinished "data: par" is dropped, whereas a clean end
    // of input delivers the last line, as shown further up.
    StringSource src("data: a\ndata: par", 4, base::Error("unexpected EOF"));
    Seen seen;
    auto st = Read(src, SSEOptions{}, seen);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unexpected EOF");
    EXPECT_THAT(seen.data, ElementsAre("a"));
  }
}

// ---- error tests and translation -----------------------------------------------------------

TEST(NetworkErrorTests, ClassifyTransportFailures) {
  // The two flags are not opposites: a failure can be neither retryable nor fatal, and its
  // category is then "unknown".
  struct Case {
    std::string text;
    bool retryable;
    bool fatal;
    std::string category;
  };
  // Close wordings part ways here. A TLS handshake that times out can be retried, one that fails
  // cannot; an unreachable network can be retried, a refused connection cannot. An expired
  // deadline is neither, so it is not retried but does not count as fatal.
  const std::vector<Case> cases = {
      {"Post \"http://h/x\": dial tcp 127.0.0.1:1: connect: connection refused", false, true, "fatal"},
      // No retry mends an unknown host or a failed TLS handshake.
      {"dial tcp: lookup api.example: no such host", false, true, "fatal"},
      {"Post \"https://h/x\": tls: handshake failure: SSL_ERROR_SYSCALL", false, true, "fatal"},
      {"Post \"https://h/x\": TLS handshake timeout", true, false, "network"},
      {"read tcp 1.2.3.4:443: connection reset by peer", true, false, "network"},
      {"Post \"u\": timeout awaiting response headers", true, false, "network"},
      {"unexpected EOF", true, false, "network"},
      {"write tcp h:80: broken pipe", true, false, "network"},
      {"dial tcp h:443: connect: network is unreachable", true, false, "network"},
      {"tls: failed to verify certificate: x509: unknown authority", false, true, "fatal"},
      {"Post \"u\": context deadline exceeded", false, false, "unknown"},
      {"something else", false, false, "unknown"},
  };
  base::Context bg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Error e(c.text);
    EXPECT_EQ(IsRetryableNetworkError(e), c.retryable);
    EXPECT_EQ(IsFatalNetworkError(bg, e), c.fatal);
    EXPECT_EQ(ProviderNetworkCategoryFromError(bg, e), c.category);
  }
  EXPECT_FALSE(IsRetryableNetworkError(std::nullopt));
  EXPECT_FALSE(IsFatalNetworkError(bg, std::nullopt));
  EXPECT_EQ(ProviderNetworkCategoryFromError(bg, std::nullopt), "");

  // Once the request context has ended every failure is fatal.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  // An ended context makes even the absence of an error fatal. The EOF text below was rated
  // "network" with a live context and changes to "fatal" with this one.
  EXPECT_TRUE(IsFatalNetworkError(ctx, std::nullopt));
  EXPECT_EQ(ProviderNetworkCategoryFromError(ctx, base::Error("unexpected EOF")), "fatal");
}

TEST(TranslateErrorTest, FirstMatchingRuleGivesTheMessage) {
  // Several texts fit more than one rule, so the order of the rules shows. "429: slow down,
  // timeout" is reported as a rate limit, not a timeout, and "max_tokens too large" as a full
  // context where "max_tokens is out of range" is a parameter error. Plain "rate limit" without a
  // status falls through to the general message. Where a host is named, user name, password and
  // port are left out, and the brackets of [::1] are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"API error 401: bad key", "⚠️ Authentication error: Please check your API key in Settings."},
      {"API error 429: slow down, timeout", "⏳ Rate limit exceeded: Please wait a moment or try a different provider/model."},
      {"max_tokens is out of range", "🛑 Parameter error: The selected model does not support this request length. "
                                     "Try shortening your context or selecting a different model."},
      {"max_tokens too large", "🛑 Context full: Too much data for this model. Try clearing chat history or compressing files."},
      {"API error 404: model gpt-x", "🔍 Model not found: Check the model name in Settings or ensure it's available for your API key."},
      {"request failed: Post \"u\": context deadline exceeded",
       "🌐 Connection timeout: Check your internet connection or the AI provider's status page."},
      {"dial tcp: connect: connection refused",
       "🌐 Network error: Cannot reach the AI server. Check your internet or proxy settings."},
      // The host that could not be reached is named (never a user name of the address).
      {"request failed: Post \"https://api.example.test/v1/chat/completions\": dial tcp: lookup api.example.test: "
       "no such host",
       "🌐 Network error: Cannot reach the AI server at api.example.test. Check your internet or proxy settings."},
      {"Post \"http://u:pw@10.0.0.9:8080/v1\": dial tcp 10.0.0.9:8080: connect: connection refused",
       "🌐 Network error: Cannot reach the AI server at 10.0.0.9. Check your internet or proxy settings."},
      // A tool that timed out is no network trouble: the text names the tool and server.
      {"mcp tool error: MCP tool \"stall\" of server \"fx\" gave no answer within 1m0s; the server may be stuck or "
       "busy",
       "❌ An error occurred: mcp tool error: MCP tool \"stall\" of server \"fx\" gave no answer within 1m0s; the "
       "server may be stuck or busy\n\nIf this persists, try resetting settings or changing models."},
      // A port is no status code.
      {"request failed: Post \"http://127.0.0.1:42901/v1\": read tcp 127.0.0.1:42901: connection reset by peer",
       "❌ An error occurred: request failed: Post \"http://127.0.0.1:42901/v1\": read tcp 127.0.0.1:42901: "
       "connection reset by peer\n\nIf this persists, try resetting settings or changing models."},
      {"Post \"http://[::1]:9/v1\": timeout awaiting response headers",
       "🌐 Connection timeout: No answer from [::1]. Check your internet connection or the AI provider's status "
       "page."},
      {"no credit left", "💰 Insufficient balance: Please check your AI provider account credits."},
      {"API error 500: boom", "🛠 Internal AI Server Error: The provider is temporarily unavailable. Please try again later."},
      {"API error 529: {\"type\":\"error\"}",
       "🛠 Internal AI Server Error: The provider is temporarily unavailable. Please try again later."},
      {"Unauthorized", "⚠️ Authentication error: Please check your API key in Settings."},
      {"rate limit", "❌ An error occurred: rate limit\n\nIf this persists, try resetting settings or changing models."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(TranslateError(base::Error(text)), want) << text;
  EXPECT_EQ(TranslateError(std::nullopt), "");

  // A stream's own report of trouble on the service's side reads like its HTTP status.
  for (const char* code : {"overloaded_error", "api_error"}) {
    EXPECT_EQ(TranslateError(base::Error::WithCode(code, std::string("API error: ") + code + ": Overloaded")),
              "🛠 Internal AI Server Error: The provider is temporarily unavailable. Please try again later.")
        << code;
  }
}

TEST(TranslateErrorTest, ServerSideFailures) {
  struct Case {
    base::Error err;
    bool server_side;
  };
  // The status counts only where the message itself states it: the 400 row quotes "error 500" from
  // a body and stays a client error. A code such as server_error is also found through the error
  // wrapped around it.
  const std::vector<Case> cases = {
      {base::Error("API error 500: boom"), true},
      {base::Error("API error 529: overloaded"), true},
      {base::Error("gemini error 503: The model is overloaded. (UNAVAILABLE)"), true},
      {base::Error::WithCode("overloaded_error", "API error: overloaded_error: Overloaded"), true},
      {base::Error::Wrap("request failed", base::Error::WithCode("server_error", "API error: server_error: x")), true},
      {base::Error("API error 429: slow down"), false},
      {base::Error("API error 400: error 500: quoted in a body"), false},
      {base::Error::WithCode("invalid_prompt", "OpenAI Responses error: invalid_prompt: flagged"), false},
      {base::Error("unexpected EOF"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServerSideError(c.err), c.server_side) << c.err.message();
  EXPECT_FALSE(IsServerSideError(std::nullopt));
}

TEST(NetworkEvents, PayloadKeysJsonFormAndMetadata) {
  ProviderNetworkEvent e;
  e.Type = std::string(kProviderRequestStarted);
  e.Method = "POST";
  e.Attempt = 1;
  e.MaxAttempts = 5;
  // Payload lists all fifteen keys even where they are empty. The order counts as well, since the
  // loop collects the keys as the object yields them.
  base::Json p = e.Payload();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("type", "provider", "model", "session_id", "run_id", "method", "url", "status_code",
                                "attempt", "max_attempts", "delay_ms", "latency_ms", "error", "category", "timestamp"));
  EXPECT_TRUE(p["attempt"].is_number_integer());
  // ToJson, in contrast, leaves out empty and zero fields, except for timestamp, which stays at 0.
  EXPECT_EQ(base::json::Dump(ToJson(e)),
            R"({"type":"provider_request_started","method":"POST","attempt":1,"max_attempts":5,"timestamp":0})");

  std::vector<ProviderNetworkEvent> got;
  base::Context ctx = WithProviderNetworkObserver(base::Context(), [&](const ProviderNetworkEvent& ev) {
    got.push_back(ev);
  });
  // This value shows who wins: the first emit keeps it, and the one with metadata overwrites it
  // with "openrouter".
  e.Provider = "stale";
  EmitProviderNetworkEvent(ctx, e);  // no metadata: the event's own values stay
  ctx = WithProviderNetworkMetadata(ctx, "openrouter", "m1", "", "run-9");
  EmitProviderNetworkEvent(ctx, e);
  EmitProviderNetworkEvent(base::Context(), e);  // no observer: nothing happens
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Provider, "stale");
  // The event was handed over with a timestamp of 0, so emitting it stamps the time.
  EXPECT_GT(got[0].Timestamp, 0);
  EXPECT_EQ(got[1].Provider, "openrouter");
  EXPECT_EQ(got[1].Model, "m1");
  EXPECT_EQ(got[1].SessionID, "");
  EXPECT_EQ(got[1].RunID, "run-9");
}

TEST(Headers, CanonicalKeys) {
  // The first letter and each letter after a hyphen become capitals and the rest small, so OpenAI
  // turns into Openai. A key with a space is no valid header name and comes back untouched.
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("OpenAI-Organization"), "Openai-Organization");
  EXPECT_EQ(CanonicalHeaderKey("x-client-request-id"), "X-Client-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

// ---- the sender over a loopback server ------------------------------------------------------

struct Recorder {
  // Guards events, which the observer appends to while Types may be copying. The tests read events
  // directly once the sender has returned.
  std::mutex mu;
  std::vector<ProviderNetworkEvent> events;
  std::function<void(const ProviderNetworkEvent&)> also;

  // The observer holds a pointer to this recorder, so the recorder must outlive every use of the
  // returned context.
  base::Context Attach(const base::Context& ctx) {
    return WithProviderNetworkObserver(ctx, [this](const ProviderNetworkEvent& e) {
      {
        std::lock_guard lk(mu);
        events.push_back(e);
      }
      // Called after the lock is released, so the hook may call Types without blocking on mu.
      if (also) also(e);
    });
  }
  std::vector<std::string> Types() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
};

TEST(Sender, ClientErrorsAreReturnedAtOnceWithTheirCategory) {
  HttpServer server;
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "config"}, {401, "config"}, {403, "config"}, {404, "http"}, {429, "rate_limit"}};
  for (const auto& [status, category] : cases) {
    SCOPED_TRACE(status);
    server.Enqueue("/v1/x", HttpResponse::Json(status, R"({"error":"no"})"));
    Recorder rec;
    size_t before = server.RequestCount();
    auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "POST", server.url() + "/v1/x?key=SECRET",
                                     {{"content-type", "application/json"}}, "{}", 0ms);
    // A 4xx answer is still a response, not an error: the caller gets status and body, and it is
    // the event that reports the failure.
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->Response->StatusCode(), status);
    EXPECT_EQ(*sent->Response->ReadAll(), R"({"error":"no"})");
    EXPECT_EQ(server.RequestCount(), before + 1);
    EXPECT_THAT(rec.Types(), ElementsAre("provider_request_started", "provider_request_failed"));
    const auto& last = rec.events.back();
    EXPECT_EQ(last.Category, category);
    EXPECT_EQ(last.StatusCode, status);
    EXPECT_EQ(last.Attempt, 1);
    EXPECT_EQ(last.Error, fmt::format("provider returned HTTP {}", status));
    // The query may hold a key, so the event's URL drops it, while the check after the loop shows
    // the server did receive it.
    EXPECT_EQ(last.URL, server.url() + "/v1/x");
  }
  auto req = server.LastRequest();
  EXPECT_EQ(req.query, "key=SECRET");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST(Sender, FiveServerErrorsReturnTheFifthResponse) {
  HttpServer server;
  for (int i = 0; i < 5; ++i) server.Enqueue("/v1/x", HttpResponse::Text(502, fmt::format("bad gateway {}", i + 1)));
  Recorder rec;
  auto start = std::chrono::steady_clock::now();
  auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "POST", server.url() + "/v1/x", {}, "body", 0ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Response->StatusCode(), 502);
  EXPECT_EQ(*sent->Response->ReadAll(), "bad gateway 5");
  // The waits are 500, 1000, 2000 and 4000 ms, which add up to 7500, and the test really sits
  // through them.
  EXPECT_GE(took, 7500ms);
  // One start, four retries and one failure: no wait follows the fifth attempt.
  ASSERT_EQ(rec.events.size(), 6u);
  std::vector<int64_t> delays;
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(rec.events[i].Type, kProviderRequestRetrying);
    EXPECT_EQ(rec.events[i].Category, "server");
    EXPECT_EQ(rec.events[i].StatusCode, 502);
    EXPECT_EQ(rec.events[i].Error, "provider returned HTTP 502");
    delays.push_back(rec.events[i].DelayMs);
  }
  EXPECT_THAT(delays, ElementsAre(500, 1000, 2000, 4000));
  EXPECT_EQ(rec.events[5].Type, kProviderRequestFailed);
  EXPECT_EQ(rec.events[5].Category, "server");
  EXPECT_EQ(rec.events[5].Attempt, 5);
  // Latency runs from the first attempt and includes the waits in between.
  EXPECT_GE(rec.events[5].LatencyMs, 7500);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_EQ(r.body, "body");
}

// A host no resolver can look up: a label longer than 63 bytes fails before any query
// leaves the machine.
std::string UnknownHost() { return std::string(64, 'q') + ".invalid"; }

TEST(Sender, UnknownHostFailsAtOnce) {
  Recorder rec;
  auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "POST", "http://" + UnknownHost() + "/v1/x", {}, "{}",
                                   0ms);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("no such host"));
  EXPECT_THAT(rec.Types(), ElementsAre("provider_request_started", "provider_request_failed"));
  EXPECT_EQ(rec.events[1].Category, "fatal");
}

// Every retrying layer under one context shares its budget: once a retry's wait would
// end past the bound, the failure at hand is the answer.
TEST(Sender, RetryBudgetStopsTheRetries) {
  struct Case {
    const char* name;
    std::function<HttpResponse()> answer;
  };
  const Case cases[] = {
      {"server errors", [] { return HttpResponse::Text(503, "busy"); }},
      {"dropped connections", [] { return HttpResponse::Drop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case keeps RequestCount at exactly the requests of that case, and the
    // handler answers every request alike, however many come.
    HttpServer server([&](const test::HttpRequest&) { return c.answer(); });
    Recorder rec;
    // 0.5 s fits a 1.2 s budget; the next wait of 1 s would end past it.
    base::Context ctx = WithRetryBudget(rec.Attach(base::Context()), 1200ms);
    auto sent = DoRequestWithTimeout(ctx, "POST", server.url() + "/v1/x", {}, "{}", 0ms);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_THAT(rec.Types(),
                ElementsAre("provider_request_started", "provider_request_retrying", "provider_request_failed"));
    // What comes back depends on the last failure: a response for the 503, an error for the
    // dropped connection. That error is still of the retryable kind, so it was the budget that
    // ended the attempts.
    if (sent) {
      EXPECT_EQ(sent->Response->StatusCode(), 503);
    } else {
      EXPECT_TRUE(IsRetryableNetworkError(sent.error())) << sent.error().message();
    }
  }
  // In a context without a budget even an hour's wait fits.
  EXPECT_TRUE(RetryFits(base::Context(), std::chrono::hours(1)));
}

// Starting a server and stopping it yields a port where it no longer listens, so that a connection
// there is refused.
int ClosedPort() {
  HttpServer s;
  int port = s.port();
  s.Stop();
  return port;
}

TEST(Sender, RefusedConnectionFailsAtOnceWithoutTheQuery) {
  Recorder rec;
  std::string url = fmt::format("http://127.0.0.1:{}/v1/chat?key=SECRET", ClosedPort());
  auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "POST", url, {}, "{}", 0ms);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("connection refused"));
  // The closing quote right after the path shows that the URL in the message ends before the
  // query.
  EXPECT_THAT(sent.error().message(), HasSubstr("/v1/chat\""));
  EXPECT_THAT(sent.error().message(), Not(HasSubstr("SECRET")));
  EXPECT_THAT(rec.Types(), ElementsAre("provider_request_started", "provider_request_failed"));
  EXPECT_EQ(rec.events[1].Category, "fatal");
  EXPECT_EQ(rec.events[1].Attempt, 1);
  EXPECT_THAT(rec.events[1].Error, Not(HasSubstr("SECRET")));
  EXPECT_THAT(rec.events[1].URL, Not(HasSubstr("?")));
}

TEST(Sender, AttemptTimeoutIsNotRetriedButHeaderTimeoutIs) {
  HttpServer server;
  {
    server.Enqueue("/slow", [] {
      HttpResponse r = HttpResponse::Text(200, "late");
      r.header_delay = 3s;
      return r;
    }());
    Recorder rec;
    auto start = std::chrono::steady_clock::now();
    auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "GET", server.url() + "/slow", {}, {}, 200ms);
    ASSERT_FALSE(sent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_THAT(sent.error().message(), HasSubstr("context deadline exceeded"));
    EXPECT_TRUE(sent.error().IsDeadline());
    EXPECT_THAT(rec.Types(), ElementsAre("provider_request_started", "provider_request_failed"));
    // The deadline text matches no retryable or fatal rule, as in the table above, hence
    // "unknown".
    EXPECT_EQ(rec.events[1].Category, "unknown");
  }
  {
    // The attempt limit below is 0ms, which does not cut the request short, so this wait for
    // headers is what fires. The second queued answer is there for the retry.
    ScopedResponseHeaderTimeout short_wait(200ms);
    server.Enqueue("/slow", [] {
      HttpResponse r = HttpResponse::Text(200, "late");
      r.header_delay = 3s;
      return r;
    }());
    server.Enqueue("/slow", HttpResponse::Text(200, "on time"));
    Recorder rec;
    auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "GET", server.url() + "/slow", {}, {}, 0ms);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent->Response->ReadAll(), "on time");
    EXPECT_THAT(rec.Types(), ElementsAre("provider_request_started", "provider_request_retrying",
                                         "provider_request_succeeded"));
    EXPECT_EQ(rec.events[1].Category, "network");
    EXPECT_THAT(rec.events[1].Error, HasSubstr("timeout awaiting response headers"));
    EXPECT_EQ(rec.events[1].DelayMs, 500);
    EXPECT_EQ(rec.events[2].Attempt, 2);
    EXPECT_EQ(rec.events[2].Category, "ok");
  }
}

TEST(Sender, CancelDuringBackoffEndsTheWaitAtOnce) {
  HttpServer server;
  // Three answers are queued though two are used, so a retry that slipped through would get an
  // answer and show in RequestCount.
  for (int i = 0; i < 3; ++i) server.Enqueue("/v1/x", HttpResponse::Text(503, "busy"));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Recorder rec;
  // Cancelling from within the observer hits the sender just as its second wait, of 1000 ms, is
  // due, with no need for timing in the test.
  rec.also = [cancel = cancel](const ProviderNetworkEvent& e) {
    if (e.Type == kProviderRequestRetrying && e.Attempt == 2) cancel();
  };
  auto start = std::chrono::steady_clock::now();
  auto sent = DoRequestWithTimeout(rec.Attach(ctx), "POST", server.url() + "/v1/x", {}, "{}", 0ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().IsCanceled());
  // No request was in flight, so the message has no method and address in front, unlike a cancel
  // while waiting for headers. The category differs as well: "cancelled" here, "fatal" there.
  EXPECT_EQ(sent.error().message(), "context canceled");
  EXPECT_LT(took, 1000ms);  // the first wait (500 ms) and no part of the second
  EXPECT_THAT(rec.Types(), ElementsAre("provider_request_started", "provider_request_retrying",
                                       "provider_request_retrying", "provider_request_failed"));
  EXPECT_EQ(rec.events[3].Attempt, 2);
  EXPECT_EQ(rec.events[3].Category, "cancelled");
  EXPECT_EQ(rec.events[3].Error, "context canceled");
  EXPECT_EQ(server.RequestCount(), 2u);
}

// A gate the server holds a piece behind until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // The predicate covers an Open that came before the Wait as well as spurious wake-ups. The limit
  // keeps a failed test from holding the server forever; false means it ran out.
  bool Wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return open; });
  }
};

TEST(Sender, BodyStreamsWhileTheRequestIsInFlight) {
  HttpServer server;
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> gate_timed_out{false};
  server.Enqueue("/stream", HttpResponse::Chunked({
                                test::BodyPiece{"data: one\n\n", 0ms, nullptr},
                                test::BodyPiece{"data: two\n\n", 0ms, [gate, &gate_timed_out] {
                                                  // Runs before its piece is sent. Were the whole body
                                                  // collected before being handed over, the first
                                                  // payload could not open the gate and this wait
                                                  // would run out.
                                                  if (!gate->Wait()) gate_timed_out = true;
                                                }},
                            }));
  auto resp = DoRequest(base::Context(), "GET", server.url() + "/stream", {}, {});
  ASSERT_TRUE(resp);
  std::vector<std::string> got;
  auto st = ReadSSE(**resp, SSEOptions{}, [&](std::string_view p) -> SSEResult {
    got.emplace_back(p);
    gate->Open();  // the second piece is sent only after the first arrived here
    return SSEControl::kContinue;
  });
  EXPECT_TRUE(st);
  EXPECT_FALSE(gate_timed_out);
  EXPECT_THAT(got, ElementsAre("one", "two"));
}

TEST(Sender, CancelStopsABlockedTransferPromptly) {
  HttpServer server;
  auto gate = std::make_shared<Gate>();
  // The second piece is held for up to 10 s, so the read that follows the first one blocks until
  // the cancel.
  server.Enqueue("/stream", HttpResponse::Chunked({
                                test::BodyPiece{"data: one\n\n", 0ms, nullptr},
                                test::BodyPiece{"data: two\n\n", 0ms, [gate] { gate->Wait(10s); }},
                            }));
  server.Enqueue("/headers", [] {
    HttpResponse r = HttpResponse::Text(200, "late");
    r.header_delay = 10s;
    return r;
  }());

  {  // while reading a body
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto resp = DoRequest(ctx, "GET", server.url() + "/stream", {}, {});
    ASSERT_TRUE(resp);
    auto first = (*resp)->ReadSome();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "data: one\n\n");
    // The cancel comes from another thread because this one is blocked inside ReadSome.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto next = (*resp)->ReadSome();
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the next assertion that can leave the function: destroying a thread that is
    // still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().IsCanceled());
    // The cancel comes at about 100 ms, and the rest of the 900 is slack for a busy machine, still
    // far from the 10 s hold.
    EXPECT_LT(took, 900ms);
  }
  {  // while waiting for headers
    auto [ctx, cancel] = base::WithCancel(base::Context());
    Recorder rec;
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto resp = DoRequest(rec.Attach(ctx), "GET", server.url() + "/headers", {}, {});
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}/headers\": context canceled", server.url()));
    EXPECT_LT(took, 900ms);
    EXPECT_EQ(rec.events.back().Category, "fatal");
  }
  // Lets the server's callback finish now instead of waiting out its 10 s.
  gate->Open();
}

TEST(Sender, ConnectionsAreReusedAcrossRequestsAndThreads) {
  HttpServer server([](const test::HttpRequest& r) { return HttpResponse::Text(200, "echo " + r.body); });
  // Each reply is read to its end before the next request goes out, which leaves the connection
  // free for reuse.
  for (int i = 0; i < 3; ++i) {
    auto resp = DoRequest(base::Context(), "POST", server.url() + "/a", {}, std::to_string(i));
    ASSERT_TRUE(resp);
    EXPECT_EQ(*(*resp)->ReadAll(), "echo " + std::to_string(i));
  }
  EXPECT_EQ(server.ConnectionCount(), 1);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string body = fmt::format("{}-{}", t, i);
        auto resp = DoRequest(base::Context(), "POST", server.url() + "/a", {}, body);
        // Comparing with the thread's own body also catches replies handed to the wrong thread.
        // Four threads with five requests each make 20.
        if (resp && (*resp)->ReadAll().value_or("") == "echo " + body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 20);
  EXPECT_LE(server.ConnectionCount(), 5);  // at most one more per concurrent sender
}

TEST(Sender, RequestsThatCannotBeSentEndWithoutAClosingEvent) {
  HttpServer server;
  {
    Recorder rec;
    // The body is read before the first event is sent, so a reader that fails leaves the recorder
    // empty.
    auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "POST", server.url() + "/x", {},
                                     RequestBody::FromReader([]() -> base::Result<std::string> {
                                       return base::Fail("disk gone");
                                     }),
                                     0ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "disk gone");
    EXPECT_TRUE(rec.events.empty());
  }
  {
    Recorder rec;
    // A line break inside a value would start a header of its own, so the request is refused. The
    // message names the header but not its value, which may be a credential.
    auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "POST", server.url() + "/x",
                                     {{"Authorization", "Bearer k\r\nX-Injected: 1"}}, "{}", 0ms);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), HasSubstr("invalid header field value for \"Authorization\""));
    EXPECT_THAT(sent.error().message(), Not(HasSubstr("Bearer")));
    EXPECT_THAT(rec.Types(), ElementsAre("provider_request_started"));
  }
  {
    Recorder rec;
    // The opening bracket is never closed, so the address cannot be parsed; the error still leaves
    // out the query.
    auto sent = DoRequestWithTimeout(rec.Attach(base::Context()), "POST", "http://[bad/x?key=SECRET", {}, "{}", 0ms);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(rec.Types(), ElementsAre("provider_request_started"));
  }
  // Neither of the two cases addressed to this server got as far as sending.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(Sender, ProxyFromEnvironmentButLoopbackGoesDirect) {
  HttpServer origin([](const test::HttpRequest&) { return HttpResponse::Text(200, "origin"); });
  HttpServer proxy([](const test::HttpRequest& r) { return HttpResponse::Text(200, "proxied " + r.target); });
  platform::env::ScopedEnv env;
  // The other spelling and the exception lists are cleared so that settings of the machine running
  // the tests cannot change the route.
  env.Set("HTTP_PROXY", proxy.url());
  env.Set("http_proxy", std::nullopt);
  env.Set("NO_PROXY", std::nullopt);
  env.Set("no_proxy", std::nullopt);

  // The origin listens on a loopback address, which bypasses the proxy although no NO_PROXY entry
  // says so.
  auto direct = DoRequest(base::Context(), "GET", origin.url() + "/a", {}, {});
  ASSERT_TRUE(direct);
  EXPECT_EQ(*(*direct)->ReadAll(), "origin");

  // A host name that is never resolved here: the proxy answers for it.
  auto via = DoRequest(base::Context(), "GET", "http://api.provider.invalid/v1/models", {}, {});
  ASSERT_TRUE(via) << via.error().message();
  // A proxy is given the full address as its target, not just the path, and the reply echoes it.
  EXPECT_EQ(*(*via)->ReadAll(), "proxied http://api.provider.invalid/v1/models");
}

TEST(Sender, TruncatedBodyReadsAsUnexpectedEOF) {
  HttpServer server;
  HttpResponse cut = HttpResponse::Sse({"data: one\n\n", "data: two\n\n"});
  // Each event is 11 bytes, 22 together, so a cut after 15 leaves the body incomplete.
  cut.cut_after_bytes = 15;
  server.Enqueue("/s", cut);
  auto resp = DoRequest(base::Context(), "GET", server.url() + "/s", {}, {});
  ASSERT_TRUE(resp);
  auto all = (*resp)->ReadAll();
  // A cut body is an error, not a short success, so a caller cannot mistake the part that arrived
  // for the whole.
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "unexpected EOF");
  EXPECT_TRUE(IsRetryableNetworkError(all.error()));
}

}  // namespace
}  // namespace quorvane::provider
