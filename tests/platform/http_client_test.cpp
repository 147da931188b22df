/*
 * Sends real HTTP requests to small servers started inside the tests and checks both what the
 * client returns and what the server saw. An exchange test sets up its answers first, by queueing
 * them under a path or giving the server a handler, then calls the client and reads the result,
 * and the server's last request or request count where these matter. Failures come back as error
 * values whose messages are compared word for word, including that the query is left out. The last
 * test needs no server and checks the address, escaping and status helpers on their own.
 */
#include "platform/http_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/env.hpp"
#include "support/form_data.hpp"
#include "support/http_server.hpp"

namespace quorvane::platform::http {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The target goes into Location unchanged, so a caller chooses the kind of hop: a full address
// leads to another origin, a bare path such as "/seen" stays on the server that answered.
HttpResponse Redirect(int status, const std::string& to) {
  return HttpResponse::Text(status, "moved").Header("Location", to);
}

TEST(HttpClient, AnswersCarryTheirHeadersAndRetryAfter) {
  HttpServer server;
  server.Enqueue("/a", HttpResponse::Text(429, "slow down").Header("Retry-After", "3").Header("X-Extra", "v"));
  server.Enqueue("/b", HttpResponse::Text(429, "slow down").Header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"));
  auto a = Do(base::Context(), {.url = server.url() + "/a"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(FindHeader(a->headers, "x-extra"), "v");
  // Only the seconds form is turned into a wait: "3" becomes 3000 ms, while the date form sent on
  // /b gives no value.
  EXPECT_EQ(RetryAfterHeader(*a), std::chrono::milliseconds(3000));
  auto b = Do(base::Context(), {.url = server.url() + "/b"});
  ASSERT_TRUE(b);
  EXPECT_EQ(RetryAfterHeader(*b), std::nullopt);
  EXPECT_EQ(FindHeader(b->headers, "x-extra"), std::nullopt);
}

TEST(HttpClient, MultipartFormsReadBackPartByPart) {
  HttpServer server([](const test::HttpRequest&) { return HttpResponse::Text(200, "ok"); });
  // The explicit length is needed because the literal starts with a NUL, where a plain conversion
  // would stop. Nine counts the eight written bytes and the literal's own terminator, so the value
  // is 13 bytes with NULs at 0 and 8, and also holds line breaks and dashes like those around a
  // part boundary.
  const std::string binary = std::string("\0\r\n--x\r\n", 9) + "tail";
  auto form = MultipartForm({{.name = "chat_id", .value = "42"},
                             {.name = "photo", .value = binary, .filename = "a\"b.png", .content_type = "image/png"}});
  // The content type must come from the same form as the body, since it carries the boundary that
  // the reader splits the parts on.
  auto resp = Do(base::Context(), {.method = "POST",
                                   .url = server.url() + "/up",
                                   .headers = {{"Content-Type", form.content_type}},
                                   .body = form.body});
  ASSERT_TRUE(resp) << resp.error().message();
  auto parts = test::ParseFormData(server.LastRequest());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "chat_id");
  EXPECT_EQ((*parts)[0].value, "42");
  // The quote is dropped from the file name, as it would otherwise end the quoted parameter in the
  // part's header.
  EXPECT_EQ((*parts)[1].filename, "ab.png");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  EXPECT_EQ((*parts)[1].value, binary);
}

TEST(HttpClient, RedirectsFollowThePolicy) {
  HttpServer server;
  // Two servers on one host differ in port, which is enough to make them different origins. This
  // one echoes method and body, so "other GET " with nothing after the blank shows an empty body.
  HttpServer other(
      [](const test::HttpRequest& r) { return HttpResponse::Text(200, "other " + r.method + " " + r.body); });

  {  // Anywhere: the other origin answers, without the caller's credentials.
    server.Enqueue("/a", Redirect(302, other.url() + "/b"));
    auto resp =
        Do(base::Context(), {.url = server.url() + "/a", .headers = {{"Authorization", "Bearer k"}, {"X-Trace", "1"}}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "other GET ");
    EXPECT_FALSE(other.LastRequest().HasHeader("authorization"));
    EXPECT_EQ(other.LastRequest().Header("x-trace"), "1");
  }
  {  // 303 turns a POST into a body-less GET; 307 keeps the method, the body and, on
     // the same origin, the credentials.
    server.Enqueue("/post", Redirect(303, "/seen"));
    server.Enqueue("/seen", HttpResponse::Text(200, "seen"));
    auto resp = Do(base::Context(), {.method = "POST",
                                     .url = server.url() + "/post",
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = "{}"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "seen");
    EXPECT_EQ(server.LastRequest().method, "GET");
    EXPECT_EQ(server.LastRequest().body, "");
    // The header described the body, so it goes when the body goes.
    EXPECT_FALSE(server.LastRequest().HasHeader("content-type"));

    server.Enqueue("/put", Redirect(307, "/kept"));
    server.Enqueue("/kept", HttpResponse::Text(200, "kept"));
    resp =
        Do(base::Context(),
           {.method = "PUT", .url = server.url() + "/put", .headers = {{"Authorization", "Bearer k"}}, .body = "data"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(server.LastRequest().method, "PUT");
    EXPECT_EQ(server.LastRequest().body, "data");
    EXPECT_EQ(server.LastRequest().Header("authorization"), "Bearer k");
  }
  {  // Same origin only: another origin's redirect comes back as it is.
    // The first block already reached this server, so the check compares against a count taken
    // here and not against zero.
    size_t before = other.RequestCount();
    server.Enqueue("/key", Redirect(302, other.url() + "/steal"));
    auto resp =
        Do(base::Context(), {.url = server.url() + "/key?key=SECRET", .redirects = RedirectPolicy::kSameOriginOnly});
    ASSERT_TRUE(resp);
    // A redirect the policy declines is a successful result with its own status, not an error.
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(other.RequestCount(), before);

    server.Enqueue("/key", Redirect(301, "/moved"));
    server.Enqueue("/moved", HttpResponse::Text(200, "here"));
    resp = Do(base::Context(), {.url = server.url() + "/key", .redirects = RedirectPolicy::kSameOriginOnly});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "here");
  }
  {  // A loop ends after ten requests.
    server.SetHandler([](const test::HttpRequest&) { return Redirect(302, "/loop"); });
    size_t before = server.RequestCount();
    auto resp = Do(base::Context(), {.url = server.url() + "/loop?key=SECRET"});
    ASSERT_FALSE(resp);
    // The message keeps the path but not the query, so the key does not reach logs through it.
    EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}/loop\": stopped after 10 redirects", server.url()));
    // The first request counts towards the ten: nine redirects are followed and the tenth answer
    // ends the exchange.
    EXPECT_EQ(server.RequestCount() - before, 10u);
  }
}

TEST(HttpClient, BodyLimitCutsAndFlagsTheRest) {
  HttpServer server;
  struct Case {
    HttpResponse response;
    size_t limit;
    std::string body;
    bool truncated;
  };
  // The limit counts bytes of the whole body, not of a chunk: 7 takes "01234" and two bytes of
  // "56789". A body of exactly the limit, 10 of 10, is not flagged as cut. Zero is a real limit
  // and not "unlimited", so "oops" gives an empty body that is flagged.
  std::vector<Case> cases = {
      {HttpResponse::Text(200, "0123456789"), 4, "0123", true},
      {HttpResponse::Text(200, "0123456789"), 10, "0123456789", false},
      {HttpResponse::Chunked({{"01234", 0ms, {}}, {"56789", 0ms, {}}}, "text/plain"), 7, "0123456", true},
      {HttpResponse::Text(500, "oops"), 0, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Enqueue("/b", c.response);
    auto resp = Do(base::Context(), {.url = server.url() + "/b", .max_body = c.limit});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.response.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->truncated, c.truncated);
    // Reaching the limit is reported by the flag alone; the body error is for a transfer that
    // broke off.
    EXPECT_FALSE(resp->body_error);
  }
}

TEST(HttpClient, ContextAndTimeOutEndTheExchangePromptly) {
  HttpServer server;
  HttpResponse late = HttpResponse::Text(200, "late");
  late.header_delay = 10s;
  HttpResponse stalled = HttpResponse::Chunked({{"first", 0ms, {}}, {"never", 10s, {}}}, "text/plain");

  {  // Before the headers: a failure naming the request, the context's error as cause.
    server.Enqueue("/late", late);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Do blocks this thread until the exchange ends, so the cancellation has to come from another
    // one.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto resp = Do(ctx, {.method = "POST", .url = server.url() + "/late?key=SECRET", .body = "x"});
    auto took = std::chrono::steady_clock::now() - start;
    // Join before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable would terminate the whole program.
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), fmt::format("Post \"{}/late\": context canceled", server.url()));
    EXPECT_TRUE(resp.error().IsCanceled());
    // Cancellation comes at about 100 ms and the headers only after 10 s, so this bound tells a
    // prompt end from one that waited for the server.
    EXPECT_LT(took, 900ms);
  }
  {  // After the headers: the response with what came and the body's error.
    server.Enqueue("/stalled", stalled);
    auto start = std::chrono::steady_clock::now();
    auto resp = Do(base::Context(), {.url = server.url() + "/stalled", .timeout = 200ms});
    auto took = std::chrono::steady_clock::now() - start;
    // Once the headers are in, running out of time no longer fails the call. Callers must look at
    // the body error too, or they would take "first" for the complete body.
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "first");
    ASSERT_TRUE(resp->body_error);
    EXPECT_TRUE(resp->body_error->IsDeadline());
    EXPECT_LT(took, 900ms);
  }
  {  // An ended context sends nothing.
    size_t before = server.RequestCount();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    auto resp = Do(ctx, {.url = server.url() + "/x"});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().IsCanceled());
    EXPECT_EQ(server.RequestCount(), before);
  }
}

TEST(HttpClient, AClientsTimeOutBoundsEveryExchangeUnlessTheRequestsIsShorter) {
  HttpServer server;
  struct Case {
    std::chrono::milliseconds client;
    std::chrono::milliseconds request;
  };
  // Each exchange would wait 10 s for its headers; the shorter bound ends it.
  const std::vector<Case> cases = {{150ms, 0ms}, {0ms, 150ms}, {10s, 150ms}, {150ms, 10s}};
  // Zero sets no bound on its side, so {0ms, 150ms} is ended by the request's value alone. In all
  // four cases the effective bound is 150 ms.
  for (const auto& c : cases) {
    HttpResponse late = HttpResponse::Text(200, "late");
    late.header_delay = 10s;
    server.Enqueue("/late", late);
    Client client(c.client);
    EXPECT_EQ(client.timeout(), c.client);
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(base::Context(), {.url = server.url() + "/late", .timeout = c.request});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp) << c.client.count() << " " << c.request.count();
    EXPECT_TRUE(resp.error().IsDeadline()) << resp.error().message();
    EXPECT_LT(took, 5s);
  }
  server.Stop();
}

TEST(HttpClient, TransportFailuresAndBadRequestsNameTheRequestWithoutItsQuery) {
  HttpServer server;
  // Address and port are read while the server runs; stopping it then leaves a port where nothing
  // listens, which gives the refused connection.
  std::string url = server.url();
  int port = server.port();
  server.Stop();

  auto refused = Do(base::Context(), {.method = "post", .url = url + "/x?key=SECRET"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("Post \"{}/x\": dial tcp 127.0.0.1:{}: connect: connection refused", url, port));
  // The cause holds the bare transport error; the outer message is the same text with the
  // request's name in front.
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->message(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));

  // The line break would start a second header on the wire. Nothing listens at this address, yet
  // the error is about the header and not a refused connection, so the check comes before dialing.
  // The message names the header but not its value.
  auto injected = Do(base::Context(), {.url = url + "/x", .headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(),
            fmt::format("Get \"{}/x\": invalid header field value for \"Authorization\"", url));

  auto method = Do(base::Context(), {.method = "GET /x HTTP/1.1\r\n", .url = url + "/x"});
  ASSERT_FALSE(method);
  EXPECT_THAT(method.error().message(), HasSubstr("invalid method"));

  auto scheme = Do(base::Context(), {.url = "ftp://127.0.0.1/file?key=SECRET"});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, ProxyFromEnvironmentButLoopbackGoesDirect) {
  HttpServer origin([](const test::HttpRequest&) { return HttpResponse::Text(200, "origin"); });
  HttpServer proxy([](const test::HttpRequest& r) { return HttpResponse::Text(200, "proxied " + r.target); });
  env::ScopedEnv vars;
  // Only this variable is set and the other spellings are cleared, so the proxy settings of the
  // machine running the test cannot change the outcome.
  vars.Set("HTTP_PROXY", proxy.url());
  vars.Set("http_proxy", std::nullopt);
  vars.Set("ALL_PROXY", std::nullopt);
  vars.Set("all_proxy", std::nullopt);
  vars.Set("NO_PROXY", std::nullopt);
  vars.Set("no_proxy", std::nullopt);

  auto direct = Do(base::Context(), {.url = origin.url() + "/a"});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "origin");
  // Names under .invalid never resolve, so an answer can only come through the proxy, which
  // receives the full address as the request target.
  auto via = Do(base::Context(), {.url = "http://account.service.invalid/v1/me"});
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->body, "proxied http://account.service.invalid/v1/me");
}

TEST(HttpAddress, PartsRedactionAndEscaping) {
  auto a = ParseAddress("HTTPS://Api.Example:8443/v1?key=x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host_port, "Api.Example:8443");
  // The origin is lower-cased so that two spellings of one host compare equal, while host_port
  // above keeps the caller's spelling.
  EXPECT_EQ(a->origin, "https://api.example:8443");
  EXPECT_EQ(ParseAddress("http://h/x")->host_port, "h:80");
  EXPECT_EQ(ParseAddress("http://[::1]/x")->host, "[::1]");
  auto bad = ParseAddress("http://[bad/x?key=SECRET");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("SECRET")));

  EXPECT_EQ(RedactAddress("https://h/p?key=s#f"), "https://h/p");
  // The cut is at whichever of "?" and "#" comes first, here the "#".
  EXPECT_EQ(RedactAddress("https://h/p#f?x"), "https://h/p");
  EXPECT_EQ(RequestName("DELETE", "https://h/p?x"), "Delete \"https://h/p\"");
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(QueryUnescape("a+b%26c%3dd%2F%C3%A9~"), "a b&c=d/é~");
  // A percent sign needs two hex digits after it. In "%%41" the first is followed by "%4", so the
  // whole input is refused and not partly decoded.
  for (std::string_view bad : {"%", "%4", "a%zz", "%%41"}) EXPECT_EQ(QueryUnescape(bad), std::nullopt) << bad;
  EXPECT_EQ(StatusLine(429), "429 Too Many Requests");
  EXPECT_EQ(StatusLine(599), "599");

  for (std::string_view host : {"localhost", "127.0.0.1", "127.8.9.1", "[::1]", "dev.localhost"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("localhost.example"));
}

}  // namespace
}  // namespace quorvane::platform::http
