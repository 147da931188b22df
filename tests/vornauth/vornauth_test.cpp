// The account client against a loopback account service: addresses, device login,
// token storage, status, user record and billing.
#include "vornauth/vornauth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

namespace quorvane::vornauth {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A bad text is recorded as a failure but does not stop the test: the caller goes on with a
// default Json, and its own comparison then fails too.
Json Parse(const std::string& text) {
  auto j = base::json::Parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

// Adds half a second before the cast cuts off the fraction, so the time that passes between
// setting an expiry and checking it does not lose a second. An expiry 60 s ahead, read 20 ms
// later, gives 59.98 + 0.5 = 60.48, hence 60. A delay of more than half a second would give 59.
int64_t SecondsFromNow(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t - SystemClock::now() + 500ms).count();
}

// A clean account environment: no token, no addresses from the outside.
class AccountEnv : public ::testing::Test {
 protected:
  AccountEnv() {
    // SaveTokens writes ZIDIRO_ACCESS_TOKEN into the process environment, so the variable has to
    // be unset before each test or a token from elsewhere would change what AccessToken and Status
    // find.
    for (const char* name : {"ZIDIRO_ACCESS_TOKEN", "ZIDIRO_API_URL", "ZIDIRO_WEB_URL"}) env_.Set(name, std::nullopt);
  }

  // Starts with a stale active key and an unrelated "openai" entry. Tests can then tell whether
  // saving a login replaced the active key, which depends on the selected provider, and that other
  // providers' keys survive.
  std::unique_ptr<config::Store> MakeStore(const std::string& provider) {
    config::Settings s;
    s.provider.provider = provider;
    s.provider.api_key = "old-key";
    s.provider.api_keys["openai"] = "sk-openai";
    // A file of its own: stores over one file share what they save.
    return std::make_unique<config::Store>(dir_.path() / (provider + "-settings.json"), s);
  }

  // NewClient reads the address from the environment while it builds the client, so the variable
  // must be set first. It stays set afterwards, which also points Status, which takes no client,
  // at the loopback server.
  Client Local() {
    env_.Set("ZIDIRO_API_URL", server_.url());
    return NewClient();
  }

  platform::env::ScopedEnv env_;
  test::TempDir dir_;
  // The test framework builds a new fixture for each test, so queued replies and the request count
  // start afresh every time.
  HttpServer server_;
  base::Context ctx_ = base::Context::Background();
};

// The prefix /api/v1 is added after the base's own path unless that path already ends with it in
// upper or lower case, and then the base's spelling is kept. Slashes at the joint collapse to one,
// and a query in the base moves behind the joined path. A blank or unparsable base gives way to
// the default address, to which the path is joined with no further prefix.
TEST_F(AccountEnv, AddressesUnderTheAPIBase) {
  struct Case {
    const char* base;
    const char* path;
    std::string want;
  } cases[] = {
      {"https://acct.example", "/users/me", "https://acct.example/api/v1/users/me"},
      {"https://acct.example/", "users/me", "https://acct.example/api/v1/users/me"},
      {"https://acct.example/API/V1/", "/users/me", "https://acct.example/API/V1/users/me"},
      {"https://acct.example/tenant", "/auth/device/code", "https://acct.example/tenant/api/v1/auth/device/code"},
      {"https://acct.example:8443/x/?region=eu", "/users/me", "https://acct.example:8443/x/api/v1/users/me?region=eu"},
      {"  ", "/users/me", std::string(kDefaultAPIBaseURL) + "/users/me"},
      {"https://acct.example:port/", "/users/me", std::string(kDefaultAPIBaseURL) + "/users/me"},  // does not parse
      {"https://acct.example/%zz", "/users/me", std::string(kDefaultAPIBaseURL) + "/users/me"},
  };
  for (const auto& c : cases) {
    Client client;
    client.APIBaseURL = c.base;
    EXPECT_EQ(client.APIURL(c.path), c.want) << c.base;
  }

  Client defaults = NewClient();
  EXPECT_EQ(defaults.APIBaseURL, kDefaultAPIBaseURL);
  EXPECT_EQ(defaults.WebBaseURL, kDefaultWebBaseURL);
  ASSERT_TRUE(defaults.HTTPClient);
  EXPECT_EQ(defaults.HTTPClient->timeout(), std::chrono::seconds(20));
  // The addresses are read anew by each NewClient call and trimmed, so clients built earlier keep
  // what they had.
  env_.Set("ZIDIRO_API_URL", " https://acct.example ");
  env_.Set("ZIDIRO_WEB_URL", " https://web.example ");
  EXPECT_EQ(NewClient().APIBaseURL, "https://acct.example");
  EXPECT_EQ(NewClient().WebBaseURL, "https://web.example");
}

// Follows one login through all its stages: StartDeviceLogin gets the codes, WaitForDeviceToken
// polls until the tokens arrive, and SaveTokens puts them into the settings file and the
// environment.
TEST_F(AccountEnv, DeviceLoginEndToEnd) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> polls;
  // The queued reply serves the start request; the handler below serves the token polls and
  // answers 404 to other paths.
  server_.Enqueue(
      "/api/v1/auth/device/code",
      HttpResponse::Json(200, R"({"device_code":"dev-1","user_code":"ABCD-EFGH",)"
                              R"("verification_uri":"https://web.example/device","interval":0,"expires_in":60})"));
  server_.SetHandler([&](const HttpRequest& req) {
    if (req.path != "/api/v1/auth/device/token") return HttpResponse::Text(404, "");
    // Requests are handled while the test waits in WaitForDeviceToken, so polls is touched only
    // under this lock, here and in the checks further down.
    std::lock_guard lk(mu);
    polls.push_back(std::chrono::steady_clock::now());
    // A 202 means the user has not confirmed yet, so the client must poll again. The second answer
    // gives expires_in as a string, which has to count as 120 seconds.
    if (polls.size() == 1) return HttpResponse::Text(202, "");
    return HttpResponse::Json(200, R"({"access_token":"acc-1","refresh_token":"ref-1","expires_in":"120"})");
  });
  Client client = Local();

  // A blank client name falls back to "quorvane-cli", as the request body checked below shows.
  auto login = client.StartDeviceLogin(ctx_, "  ");
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(login->DeviceCode, "dev-1");
  EXPECT_EQ(login->UserCode, "ABCD-EFGH");
  EXPECT_EQ(login->VerificationURL, "https://web.example/device");
  EXPECT_EQ(login->Interval, 2);  // 0 is raised to the minimum
  EXPECT_EQ(SecondsFromNow(login->ExpiresAt), 60);
  auto start_req = server_.LastRequest();
  EXPECT_EQ(start_req.method, "POST");
  EXPECT_EQ(start_req.Header("content-type"), "application/json");
  EXPECT_FALSE(start_req.HasHeader("authorization"));
  EXPECT_EQ(Parse(start_req.body), Parse(R"({"client":"quorvane-cli","scope":"quorvane_code"})"));

  login->Interval = 1;  // keep the test short
  auto started = std::chrono::steady_clock::now();
  auto tokens = client.WaitForDeviceToken(ctx_, *login);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  EXPECT_EQ(tokens->AccessToken, "acc-1");
  EXPECT_EQ(tokens->RefreshToken, "ref-1");
  EXPECT_EQ(SecondsFromNow(tokens->ExpiresAt), 120);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(polls.size(), 2u);        // one pending answer, then the tokens
    EXPECT_GE(polls[0] - started, 1s);  // the first poll waits one interval
    EXPECT_GE(polls[1] - polls[0], 1s);
  }
  // The code is sent under both spellings, so a service that reads either name finds it.
  EXPECT_EQ(Parse(server_.LastRequest().body), Parse(R"({"device_code":"dev-1","deviceCode":"dev-1"})"));

  auto store = MakeStore("vorn");
  // One call updates several places that must agree: the auth fields, the "vorn" entry among the
  // provider keys, the active key when "vorn" is selected, and the environment variable.
  ASSERT_TRUE(SaveTokens(store.get(), tokens->AccessToken, tokens->RefreshToken, tokens->ExpiresAt));
  config::Settings s = store->Get();
  EXPECT_EQ(s.auth.vorn_access_token, "acc-1");
  EXPECT_EQ(s.auth.vorn_refresh_token, "ref-1");
  EXPECT_EQ(s.auth.vorn_expires_at, base::UnixMilli(tokens->ExpiresAt));
  EXPECT_EQ(s.provider.api_keys.at("vorn"), "acc-1");
  EXPECT_EQ(s.provider.api_keys.at("openai"), "sk-openai");
  EXPECT_EQ(s.provider.api_key, "acc-1");  // "vorn" is the selected provider
  EXPECT_EQ(platform::env::Get("ZIDIRO_ACCESS_TOKEN"), "acc-1");
  // The file on disk holds the same, readable by the owner only.
  config::Store reread(store->Path(), config::Settings{});
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.Get().auth.vorn_access_token, "acc-1");
  EXPECT_EQ(std::filesystem::status(store->Path()).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
}

// The reply may use snake case or camel case, and the address has four accepted names. Values are
// trimmed, and a blank or absent code or address makes the reply incomplete. Without an interval 5
// applies, without a lifetime 900. Numbers may come as strings and lose their fraction, so "7.9"
// becomes 7, and an interval of -3 is raised to the minimum of 2.
TEST_F(AccountEnv, StartReplies) {
  struct Case {
    std::string reply;
    int64_t interval;
    int64_t lifetime;
    std::string error;
  } cases[] = {
      {R"({"device_code":"d","user_code":"u","verification_url":"v"})", 5, 900, ""},
      {R"({"deviceCode":" d ","userCode":"u","verificationUri":"v","interval":"7.9","expiresIn":"30"})", 7, 30, ""},
      {R"({"device_code":"d","user_code":"u","verificationUrl":"v","interval":-3,"expires_in":10})", 2, 10, ""},
      {R"({"device_code":"d","user_code":"  ","verification_uri":"v"})", 0, 0,
       "Vorn API returned an incomplete device login response"},
      {R"({"device_code":"d","user_code":"u"})", 0, 0, "Vorn API returned an incomplete device login response"},
  };
  Client client = Local();
  for (const auto& c : cases) {
    server_.Enqueue("/api/v1/auth/device/code", HttpResponse::Json(200, c.reply));
    auto login = client.StartDeviceLogin(ctx_, "quorvane-tui");
    // The zeros in the failing rows are fillers: a failed start has no login whose interval or
    // lifetime could be compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(login.has_value()) << c.reply;
      EXPECT_EQ(login.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(login.has_value()) << c.reply << ": " << login.error().message();
    EXPECT_EQ(login->DeviceCode, "d");
    EXPECT_EQ(login->Interval, c.interval) << c.reply;
    EXPECT_EQ(SecondsFromNow(login->ExpiresAt), c.lifetime) << c.reply;
  }
  EXPECT_EQ(Parse(server_.LastRequest().body)["client"], "quorvane-tui");
}

// A 202 is pending whatever its body holds, and so is a 200 whose status says pending in any
// letter case. Other outcomes are final: an error status, with the trimmed body appended after a
// colon unless it is empty, a reply without an access token, or a body that is not a JSON object,
// which is why the valid array "[1]" counts as a parse failure.
TEST_F(AccountEnv, PollOutcomes) {
  struct Case {
    int status;
    std::string body;
    bool pending;
    std::string error;  // prefix of the message
  } cases[] = {
      {202, "", true, ""},
      {202, "not json at all", true, ""},
      {200, R"({"status":"PENDING"})", true, ""},
      {400, R"( {"error":"expired_token"} )", false, R"(Vorn API returned HTTP 400: {"error":"expired_token"})"},
      {401, "", false, "Vorn API returned HTTP 401"},
      {200, R"({"refresh_token":"r"})", false, "Vorn API returned no access token"},
      {200, "<html>", false, "failed to parse Vorn API response: "},
      {200, "[1]", false, "failed to parse Vorn API response: "},
  };
  Client client = Local();
  for (const auto& c : cases) {
    server_.Enqueue("/api/v1/auth/device/token", HttpResponse::Text(c.status, c.body, "application/json"));
    auto r = client.PollDeviceToken(ctx_, "dev");
    ASSERT_FALSE(r.has_value()) << c.status << " " << c.body;
    // Pending travels as an error too, so a caller has to ask IsDeviceLoginPending before it gives
    // up; treating every error as final would end a login after its first poll.
    EXPECT_EQ(IsDeviceLoginPending(r.error()), c.pending) << c.status << " " << c.body;
    if (c.pending) {
      EXPECT_EQ(r.error().message(), "device login pending");
    } else {
      // Only the start is compared, because the JSON parser's own wording follows the parse
      // failure prefix.
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
    }
  }
  server_.Enqueue("/api/v1/auth/device/token", HttpResponse::Text(400, "slow down"));
  auto r = client.PollDeviceToken(ctx_, "dev");
  ASSERT_FALSE(r.has_value());
  // The general error still carries the HTTP status and body, so callers can branch on the code
  // without taking the message apart.
  auto http = AsHTTPError(r.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->StatusCode, 400);
  EXPECT_EQ(http->Body, "slow down");
}

TEST_F(AccountEnv, WaitEndsOnAFailedPollAnExpiredLoginOrTheContext) {
  Client client = Local();
  server_.Enqueue("/api/v1/auth/device/token", HttpResponse::Json(400, R"({"error":"access_denied"})"));
  // The login has 60 seconds left, so the wait ends because of the 400 and not the expiry. A
  // single request shows that a final answer is not retried.
  DeviceLogin login{"dev", "U", "v", 1, SystemClock::now() + 60s};
  auto r = client.WaitForDeviceToken(ctx_, login);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(Vorn API returned HTTP 400: {"error":"access_denied"})");
  EXPECT_EQ(server_.RequestCount(), 1u);

  // This login ran out a second ago. The request count at the end of the test is still 1, so the
  // wait gave up without polling.
  DeviceLogin expired{"dev", "U", "v", 1, SystemClock::now() - 1s};
  r = client.WaitForDeviceToken(ctx_, expired);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "device login expired");

  auto [ctx, cancel] = base::WithTimeout(ctx_, 100ms);
  // An unset expiry means no limit; were it taken as a time in 1970, the error would be "device
  // login expired" instead of the deadline. The 30 s interval far outlasts the 100 ms context, so
  // the wait has to break off in the middle of its pause, which the 5 s bound confirms.
  DeviceLogin slow{"dev", "U", "v", 30, {}};
  auto start = std::chrono::steady_clock::now();
  r = client.WaitForDeviceToken(ctx, slow);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsDeadline());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// Absolute times win over lifetimes, and one hour applies when neither is usable. A value that
// cannot be read moves the search to the next name: "soon" is passed over for expiresAt, and true
// for expires_in. Numbers up to 10000000000 are seconds, larger ones milliseconds, so 1700000000
// becomes 1700000000000 while 10000000001 stays as it is. The dated string is 14:08:50 in UTC
// because of its +01:00 offset.
TEST_F(AccountEnv, ExpiryFromTheReply) {
  struct Case {
    std::string reply;
    std::optional<int64_t> unix_ms;     // an absolute time
    std::optional<int64_t> from_now_s;  // or seconds from now
  } cases[] = {
      {R"({"expires_at":1700000000})", 1700000000000, {}},
      {R"({"expires_at":10000000001})", 10000000001, {}},  // just above the limit: milliseconds
      {R"({"expires_at":1700000000123})", 1700000000123, {}},
      {R"({"expiresAt":"2026-12-14T15:08:50+01:00"})", 1797257330000, {}},
      {R"({"expires_at":"soon","expiresAt":1700000000})", 1700000000000, {}},
      {R"({"expires_at":true,"expires_in":60})", {}, 60},
      {R"({"expires_in":"120"})", {}, 120},
      {R"({"expiresIn":45.9})", {}, 45},
      {R"({})", {}, 3600},
  };
  for (const auto& c : cases) {
    auto t = ResolveExpiresAt(Parse(c.reply));
    // Absolute times can be compared exactly; lifetimes are counted from the moment of the call
    // and need the rounding in SecondsFromNow.
    if (c.unix_ms) {
      EXPECT_EQ(base::UnixMilli(t), *c.unix_ms) << c.reply;
    } else {
      EXPECT_EQ(SecondsFromNow(t), *c.from_now_s) << c.reply;
    }
  }
  // At the limit a number is still seconds (far in the future, not in 1970).
  EXPECT_GT(base::UnixMilli(ResolveExpiresAt(Parse(R"({"expires_at":10000000000})"))),
            int64_t{8'000'000'000'000});  // after 2223
  // FirstMapString passes over blank strings and the number 5, then trims " x ". FirstMapFloat
  // accepts a numeric string only as a whole, so "2.5s" is skipped, and the fallback 9 is returned
  // when no name yields a number.
  Json obj = Parse(R"({"a":"  ","b":5,"c":" x ","n":" 2.5 ","bad":"2.5s"})");
  EXPECT_EQ(FirstMapString(obj, {"a", "b", "c"}), "x");
  EXPECT_EQ(FirstMapFloat(obj, {"missing", "bad", "n"}, 9), 2.5);
  EXPECT_EQ(FirstMapFloat(obj, {"a", "bad"}, 9), 9);
  EXPECT_EQ(FirstNonEmpty({" ", "", " y "}), "y");
}

// The active key belongs to the selected provider. Saving or clearing a login may change it only
// while "vorn" is selected; the "vorn" entry among the provider keys changes in either case.
TEST_F(AccountEnv, SaveAndClearTokens) {
  auto other = MakeStore("openai");
  ASSERT_TRUE(SaveTokens(other.get(), "acc-2", "ref-2", base::FromUnixMilli(1700000000000)));
  EXPECT_EQ(other->Get().provider.api_key, "old-key");  // another provider's key stays
  EXPECT_EQ(other->Get().provider.api_keys.at("vorn"), "acc-2");
  EXPECT_EQ(other->Get().auth.vorn_expires_at, 1700000000000);

  ASSERT_TRUE(ClearTokens(other.get()));
  config::Settings s = other->Get();
  EXPECT_EQ(s.auth, config::AuthSettings{});
  EXPECT_EQ(s.provider.api_keys.count("vorn"), 0u);
  EXPECT_EQ(s.provider.api_key, "old-key");
  EXPECT_FALSE(platform::env::Lookup("ZIDIRO_ACCESS_TOKEN"));

  // With "vorn" selected, the active key is a copy of the token, so clearing must empty it as well
  // or the old token would stay in use.
  auto vorn = MakeStore("vorn");
  ASSERT_TRUE(SaveTokens(vorn.get(), "acc-3", "", SystemClock::now()));
  ASSERT_TRUE(ClearTokens(vorn.get()));
  EXPECT_EQ(vorn->Get().provider.api_key, "");

  EXPECT_EQ(SaveTokens(nullptr, "acc", "", SystemClock::now()).error().message(), "settings store unavailable");
  EXPECT_EQ(SaveTokens(vorn.get(), "  ", "", SystemClock::now()).error().message(), "access token is empty");
  // Set directly, because no store is at hand to save through.
  platform::env::Set("ZIDIRO_ACCESS_TOKEN", "x");
  EXPECT_EQ(ClearTokens(nullptr).error().message(), "settings store unavailable");
  EXPECT_FALSE(platform::env::Lookup("ZIDIRO_ACCESS_TOKEN"));  // removed even without a store
}

// The auth field comes before the provider key, and that before the environment. Each value is
// trimmed before it is judged, so "  " in the auth field falls through to " b " and the result is
// "b" with the matching source. With no token anywhere, both parts are empty.
TEST_F(AccountEnv, TheTokenInUseAndWhereItCameFrom) {
  struct Case {
    std::string auth;
    std::string vorn_key;
    std::optional<std::string> env;
    std::string token;
    std::string source;
  } cases[] = {
      {" a ", "b", "c", "a", "settings.auth"},
      {"  ", " b ", "c", "b", "provider.api_keys.vorn"},
      {"", "", " c ", "c", "env"},
      {"", " ", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    config::Settings s;
    s.auth.vorn_access_token = c.auth;
    s.provider.api_keys["vorn"] = c.vorn_key;
    env_.Set("ZIDIRO_ACCESS_TOKEN", c.env);
    EXPECT_EQ(AccessToken(s), std::make_pair(c.token, c.source)) << c.auth << "|" << c.vorn_key;
  }
}

TEST_F(AccountEnv, StatusWithAndWithoutTheService) {
  env_.Set("ZIDIRO_WEB_URL", "https://web.example");
  auto store = MakeStore("vorn");
  // Without a store there is no sign-in, yet the addresses are still reported, while the user,
  // expiry and token source are left out of the JSON.
  EXPECT_EQ(base::json::Dump(ToJson(Status(ctx_, nullptr))), R"({"authenticated":false,"apiBaseUrl":")" +
                                                                 std::string(kDefaultAPIBaseURL) +
                                                                 R"(","webBaseUrl":"https://web.example"})");

  // Called only for the address it leaves in the environment; the returned client is not needed.
  Local();
  EXPECT_FALSE(Status(ctx_, store.get()).Authenticated);

  ASSERT_TRUE(store->Update([](config::Settings& s) {
    s.auth.vorn_access_token = "acc-9";
    // This expiry lies in 2023, and the status below is still authenticated: the stored time is
    // reported, while the service's answer decides.
    s.auth.vorn_expires_at = 1700000000000;
  }));
  // Only the inner "user" object reaches the status; "extra" beside it is dropped.
  server_.Enqueue("/api/v1/users/me", HttpResponse::Json(200, R"({"user":{"id":"u1","email":"a@b.c"},"extra":1})"));
  AccountStatus st = Status(ctx_, store.get());
  EXPECT_EQ(server_.LastRequest().Header("authorization"), "Bearer acc-9");
  EXPECT_EQ(base::json::Dump(ToJson(st)), R"({"authenticated":true,"user":{"id":"u1","email":"a@b.c"},)"
                                          R"("expiresAt":1700000000000,"apiBaseUrl":")" +
                                              server_.url() +
                                              R"(","webBaseUrl":"https://web.example","tokenSource":"settings.auth"})");

  // A token the service turns down is no sign-in; another failure says nothing about it.
  const struct {
    int status;
    bool authenticated;
  } answers[] = {{401, false}, {403, false}, {500, true}, {404, true}};
  // In all four cases the user record stays empty and the token source stays filled, so a rejected
  // token can still be traced to the setting that holds it.
  for (const auto& a : answers) {
    server_.Enqueue("/api/v1/users/me", HttpResponse::Json(a.status, R"({"error":"no"})"));
    st = Status(ctx_, store.get());
    EXPECT_EQ(st.Authenticated, a.authenticated) << a.status;
    EXPECT_TRUE(st.User.empty()) << a.status;
    EXPECT_EQ(st.TokenSource, "settings.auth") << a.status;
  }

  server_.Stop();  // unreachable: still signed in, without a user record
  st = Status(ctx_, store.get());
  EXPECT_TRUE(st.Authenticated);
  EXPECT_TRUE(st.User.empty());
  EXPECT_EQ(st.TokenSource, "settings.auth");
}

TEST_F(AccountEnv, UserRecordBillingAndFailures) {
  Client client = Local();
  server_.Enqueue("/api/v1/users/me", HttpResponse::Json(200, R"({"id":"u2","user":"not an object"})"));
  auto me = client.GetMe(ctx_, "tok");
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ((*me)["id"], "u2");  // no "user" object: the whole reply
  EXPECT_EQ(server_.LastRequest().method, "GET");
  EXPECT_FALSE(server_.LastRequest().HasHeader("content-type"));

  // The two billing requests are judged separately: a failed one leaves an empty object in its
  // place, and the call succeeds as long as the other answers.
  server_.Enqueue("/api/v1/billing/credits", HttpResponse::Text(500, "down"));
  server_.Enqueue("/api/v1/billing/entitlements", HttpResponse::Json(200, R"({"plan":"pro"})"));
  auto billing = client.Billing(ctx_, "tok");
  ASSERT_TRUE(billing.has_value()) << billing.error().message();
  EXPECT_EQ(base::json::Dump(*billing), R"({"credits":{},"entitlements":{"plan":"pro"}})");

  // When both fail, the error of the credits request is the one returned: 503, not 500.
  server_.Enqueue("/api/v1/billing/credits", HttpResponse::Text(503, ""));
  server_.Enqueue("/api/v1/billing/entitlements", HttpResponse::Text(500, "x"));
  billing = client.Billing(ctx_, "tok");
  ASSERT_FALSE(billing.has_value());
  EXPECT_EQ(billing.error().message(), "Vorn API returned HTTP 503");

  // A body over 1 MiB is cut before decoding.
  server_.Enqueue("/api/v1/users/me", HttpResponse::Json(200, R"({"pad":")" + std::string(2 << 20, 'x') + R"("})"));
  // The reply holds 2 << 20 = 2097152 filler characters, so the cut falls inside the string and
  // the rest is no longer valid JSON. An oversized reply thus ends as a parse failure, not as a
  // shortened record.
  me = client.GetMe(ctx_, "tok");
  ASSERT_FALSE(me.has_value());
  EXPECT_THAT(me.error().message(), StartsWith("failed to parse Vorn API response: "));

  // The address is copied while the server still runs, for use in the expected message.
  std::string url = server_.url();
  server_.Stop();
  me = client.GetMe(ctx_, "tok");
  ASSERT_FALSE(me.has_value());
  EXPECT_THAT(me.error().message(), StartsWith("cannot reach Vorn API at " + url + "/api/v1/users/me: Get \"" + url +
                                               "/api/v1/users/me\": "));
  // The message names the method and address but must not repeat the bearer token.
  EXPECT_THAT(me.error().message(), Not(HasSubstr("tok")));
}

}  // namespace
}  // namespace quorvane::vornauth
