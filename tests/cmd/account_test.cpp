// The account commands as real quorvane processes against a loopback account service,
// and the sweep of every read command for secrets planted in the user's files.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli_process.hpp"
#include "support/http_server.hpp"

namespace quorvane::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using test::HttpRequest;
using test::HttpResponse;

// Each test starts the command line program as separate processes, has them talk to an HTTP server
// inside the test, and checks the exit code, the exact output and the settings left behind.
// Answers are queued for a path or come from a handler, and the requests that arrived can be
// examined afterwards. The settings are the state shared by the processes of one test, so a login
// in one run is what a later status or logout finds.
class AccountCommands : public CliProcessTest {
 protected:
  std::vector<std::string> Env(std::vector<std::string> more = {}) {
    more.push_back("ZIDIRO_API_URL=" + service_.url());
    return more;
  }
  // Puts the token where a login would have stored it, so a test can begin signed in without going
  // through the device steps.
  void SignedIn(const std::string& token) { PatchSettings({{"auth", {{"vorn_access_token", token}}}}); }

  test::HttpServer service_;
};

// The interval is the number of seconds between two questions for the token, and expires_in the
// number of seconds the code is valid.
constexpr const char* kDeviceCode =
    R"({"device_code":"dev-1","user_code":"WXYZ-1234","verification_uri":"https://web.example/device",)"
    R"("interval":2,"expires_in":600})";

TEST_F(AccountCommands, DeviceSignInSavesTheTokensOnceApproved) {
  service_.Enqueue("/api/v1/auth/device/code", HttpResponse::Json(200, kDeviceCode));
  // The first question is answered with 202 and "pending", which must make the command wait and
  // ask again; only the second gets the tokens.
  service_.Enqueue("/api/v1/auth/device/token", HttpResponse::Json(202, R"({"status":"pending"})"));
  service_.Enqueue("/api/v1/auth/device/token",
                   HttpResponse::Json(200, R"({"access_token":"acc-0123456789-abcdef","refresh_token":"ref-1",)"
                                           R"("expires_at":1900000000})"));
  auto r = Qv({"login"}, Env());
  ASSERT_EQ(r.code, 0) << r.err;
  // The hour is matched as 1 to 12 without a leading zero, because the deadline is printed as a
  // clock time that depends on when the test runs.
  EXPECT_THAT(r.out, MatchesRegex("Open: https://web.example/device\nCode: WXYZ-1234\n"
                                  "Waiting for approval until (1[0-2]|[1-9]):[0-5][0-9](AM|PM)\\.\\.\\.\n"
                                  "Signed in to Vorn Account\\.\n"));
  EXPECT_EQ(service_.Requests()[0].body, R"({"client":"quorvane-cli","scope":"quorvane_code"})");
  // One request for the code and two for the token. More would mean that the command went on
  // asking after approval.
  EXPECT_EQ(service_.RequestCount(), 3u);
  auto s = Settings();
  // The service gave the expiry in seconds, 1900000000; it is saved in milliseconds,
  // 1900000000000.
  EXPECT_EQ(s["auth"], (json{{"vorn_access_token", "acc-0123456789-abcdef"},
                             {"vorn_expires_at", 1900000000000},
                             {"vorn_refresh_token", "ref-1"}}));
  // The access token is stored a second time as the provider's key, so a logout has two places to
  // clear.
  EXPECT_EQ(s["provider"]["api_keys"]["vorn"], "acc-0123456789-abcdef");

  // Signed out again: the tokens are gone; once more it still succeeds.
  for (int i = 0; i < 2; ++i) {
    auto out = Qv({"logout"}, Env());
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, "Signed out.\n");
  }
  EXPECT_EQ(Settings()["auth"], json::object());
  // The vorn key was the only one, and the api_keys object disappears with it instead of staying
  // behind empty.
  EXPECT_FALSE(Settings()["provider"].contains("api_keys"));
  EXPECT_EQ(Qv({"auth", "logout", "--json"}, Env()).out, "{\n  \"ok\": true\n}\n");
}

TEST_F(AccountCommands, DeviceSignInAsJsonAndExpiry) {
  service_.Enqueue("/api/v1/auth/device/code", HttpResponse::Json(200, kDeviceCode));
  service_.Enqueue("/api/v1/auth/device/token",
                   HttpResponse::Json(200, R"({"access_token":"acc-json","expires_at":1900000000123})"));
  auto r = Qv({"auth", "login", "--json"}, Env());
  ASSERT_EQ(r.code, 0) << r.err;
  // The command prints two JSON documents one after the other, the code to enter and then the
  // result. A closing brace, a newline and an opening brace mark the border between them; the
  // parser would refuse both at once.
  auto second = r.out.find("}\n{");
  ASSERT_NE(second, std::string::npos) << r.out;
  auto first = json::parse(r.out.substr(0, second + 1));
  // Parsing and printing again with an indent of two gives the same text only if the command used
  // that layout and sorted its keys.
  EXPECT_EQ(r.out.substr(0, second + 2), first.dump(2) + "\n");  // keys in alphabetical order
  EXPECT_EQ(first["userCode"], "WXYZ-1234");
  EXPECT_EQ(first["verificationUrl"], "https://web.example/device");
  // This time is worked out from the clock during the run, so just its type can be checked.
  EXPECT_TRUE(first["expiresAt"].is_number_integer());
  // Here the service sent 1900000000123, which is already in milliseconds and must come through
  // unchanged, unlike the value in seconds in the test above.
  EXPECT_EQ(r.out.substr(second + 2), "{\n  \"expiresAt\": 1900000000123,\n  \"ok\": true\n}\n");
  EXPECT_EQ(Settings()["auth"]["vorn_access_token"], "acc-json");

  // A login that runs out before approval saves nothing.
  ASSERT_EQ(Qv({"logout"}, Env()).code, 0);
  // The code is valid for 1 second while the interval is 2, so the login runs out before an
  // approval could arrive.
  service_.Enqueue("/api/v1/auth/device/code",
                   HttpResponse::Json(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":2,"expires_in":1})"));
  // The queued answer serves the request for the code; the handler says "pending" to every
  // question for the token, however many are asked.
  service_.SetHandler([](const HttpRequest&) { return HttpResponse::Json(202, R"({"status":"pending"})"); });
  auto expired = Qv({"login"}, Env());
  EXPECT_EQ(expired.code, 1);
  EXPECT_EQ(expired.err, "device login expired\n");
  EXPECT_EQ(Settings()["auth"], json::object());
  EXPECT_FALSE(Settings()["provider"].contains("api_keys"));
}

TEST_F(AccountCommands, StatusForEveryAnswerOfTheService) {
  std::string api = service_.url();
  const std::string none = "authenticated: false\ntoken source: none\napi: " + api + "\n";
  auto r = Qv({"auth", "status"}, Env());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, none);
  // Without a token there is nothing to ask the service about, so the answer is given without a
  // request.
  EXPECT_EQ(service_.RequestCount(), 0u);

  SignedIn("acc-status");
  // The first two rows fix how the user is named: a blank email is passed over for the username,
  // and a bare id is used when nothing better came, also when the body has no "user" object around
  // it. The last two show that 401 and 403 both mean not signed in, while the source of the
  // refused token is still named.
  struct Case {
    HttpResponse answer;
    std::string want;
  } cases[] = {
      {HttpResponse::Json(200, R"({"user":{"email":" ","username":"ada","id":7}})"),
       "authenticated: true\ntoken source: settings.auth\napi: " + api + "\nuser: ada\n"},
      {HttpResponse::Json(200, R"({"id":7})"),
       "authenticated: true\ntoken source: settings.auth\napi: " + api + "\nuser: 7\n"},
      {HttpResponse::Json(401, R"({"error":"expired"})"),
       "authenticated: false\ntoken source: settings.auth\napi: " + api + "\n"},
      {HttpResponse::Json(403, R"({"error":"revoked"})"),
       "authenticated: false\ntoken source: settings.auth\napi: " + api + "\n"},
  };
  for (const auto& c : cases) {
    // Both spellings have to print the same text, so each asks with an answer of its own from the
    // queue.
    for (const char* command : {"auth", "account"}) {
      service_.Enqueue("/api/v1/users/me", c.answer);
      auto got = Qv({command, "status"}, Env());
      EXPECT_EQ(got.out, c.want) << command << " " << c.answer.status;
      EXPECT_EQ(service_.LastRequest().Header("authorization"), "Bearer acc-status");
    }
  }
  // "account" without a subcommand behaves as "account status", and an email that is present is
  // the name shown.
  service_.Enqueue("/api/v1/users/me", HttpResponse::Json(200, R"({"user":{"email":"a@b.c"}})"));
  EXPECT_EQ(Qv({"account"}, Env()).out, "authenticated: true\ntoken source: settings.auth\napi: " + api +
                                            "\nuser: a@b.c\n");
  service_.Enqueue("/api/v1/users/me", HttpResponse::Json(200, R"({"user":{"email":"a@b.c"}})"));
  // Compared as parsed values, so the order of keys does not matter here. The JSON form also
  // carries the whole user object and the web address, which the text form leaves out.
  EXPECT_EQ(json::parse(Qv({"auth", "status", "--json"}, Env()).out),
            (json{{"apiBaseUrl", api}, {"authenticated", true}, {"tokenSource", "settings.auth"},
                  {"user", {{"email", "a@b.c"}}}, {"webBaseUrl", "https://app.zidiro.com"}}));

  // An unreachable service says nothing about the token: still signed in, no user.
  auto unreachable = Qv({"auth", "status"});
  EXPECT_EQ(unreachable.out, "authenticated: true\ntoken source: settings.auth\napi: http://127.0.0.1:1\n");
}

TEST_F(AccountCommands, TheTokenIsShownMaskedUnlessAsked) {
  // The ends differ from the middle, so the masked form shows exactly which bytes were kept: the
  // first four and the last four.
  const std::string long_token = "abcd" + std::string(32, 'x') + "wxyz";  // 40 bytes
  struct Case {
    std::string saved;            // in settings
    std::string env;              // ZIDIRO_ACCESS_TOKEN
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {long_token, "", {"auth", "token"}, "token: abcd...wxyz\nsource: settings.auth\n"},
      {"12345678", "", {"auth", "token"}, "token: ***\nsource: settings.auth\n"},
      {long_token, "", {"auth", "token", "--show"}, "token: " + long_token + "\nsource: settings.auth\n"},
      {long_token, "", {"auth", "token", "--json"},
       "{\n  \"configured\": true,\n  \"source\": \"settings.auth\",\n  \"token\": \"abcd...wxyz\"\n}\n"},
      {"", "env-token-0123456789", {"auth", "token"}, "token: env-...6789\nsource: env\n"},
      {"", "", {"auth", "token"}, "token: missing\n"},
      {"", "", {"auth", "token", "--json"}, "{\n  \"configured\": false,\n  \"source\": \"\",\n  \"token\": \"\"\n}\n"},
  };
  for (const auto& c : cases) {
    // The settings are written anew for each row, so a token from the row before cannot leak into
    // the next result.
    PatchSettings({{"auth", {{"vorn_access_token", c.saved}}}});
    auto r = Qv(c.args, {"ZIDIRO_ACCESS_TOKEN=" + c.env});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.saved << "|" << c.env;
  }
}

TEST_F(AccountCommands, BillingKeepsTheAnswerThatCame) {
  // Refused with a hint at the login command, before any answer has been queued for the service.
  auto none = Qv({"account", "billing"}, Env());
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "not signed in; run `quorvane login`\n");

  SignedIn("acc-bill");
  std::string printed;
  // The output is JSON either way, so the flag must not change it.
  for (const char* flag : {"", "--json"}) {
    service_.Enqueue("/api/v1/billing/credits", HttpResponse::Json(200, R"({"balance":12.5})"));
    // One of the two answers fails. The command still succeeds, prints the credits it got, and
    // puts an empty object where the entitlements would be.
    service_.Enqueue("/api/v1/billing/entitlements", HttpResponse::Text(500, "down"));
    std::vector<std::string> args = {"account", "billing"};
    if (*flag) args.push_back(flag);
    auto r = Qv(args, Env());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"credits\": {\n    \"balance\": 12.5\n  },\n  \"entitlements\": {}\n}\n");
    EXPECT_EQ(service_.LastRequest().Header("authorization"), "Bearer acc-bill");
  }
  // When both requests fail there is nothing to print. The command exits with 1 and reports the
  // failure of the credits request, 502, rather than the 500 of the other.
  service_.Enqueue("/api/v1/billing/credits", HttpResponse::Text(502, "bad gateway"));
  service_.Enqueue("/api/v1/billing/entitlements", HttpResponse::Text(500, "down"));
  auto both = Qv({"account", "billing"}, Env());
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err, "Vorn API returned HTTP 502: bad gateway\n");
}

TEST_F(AccountCommands, HostedModelsAreListedWithoutACurrentMarker) {
  WriteProduct("providers.yaml", R"(
providers:
  vorn:
    enabled: true
    access_mode: subscription
    models:
      - {id: code-pro, name: Code Pro, supports_tools: true}
      - {id: "qwen/qwen3-coder:free", free: true}
)");
  // Makes code-pro the model in use; a list that marked the current one would therefore show a
  // difference on its line.
  PatchSettings({{"provider", {{"provider", "vorn"}, {"model", "code-pro"}}}});
  // Runs without the service's address, since the list comes from the provider file. The result
  // stays plain text even with --json.
  auto r = Qv({"account", "models", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "vorn (subscription)\n    code-pro - Code Pro [subscription, tools]\n"
                   "    qwen/qwen3-coder:free [free, subscription]\n");
  // The new file replaces the old one and has no vorn entry, so the command must fail with a
  // message instead of printing an empty list.
  WriteProduct("providers.yaml", "providers:\n  acme:\n    enabled: true\n    models: [{id: m}]\n");
  auto missing = Qv({"account", "models"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "subscription provider `vorn` is not configured\n");
}

// Secrets planted in every file the commands read; no read command shows one, with or
// without --json, with debug logs on or off.
TEST_F(AccountCommands, NoReadCommandPrintsASecret) {
  // Every value is different, so a failure message tells which setting was shown. The same list is
  // used to plant the values and to search for them.
  const std::vector<std::string> secrets = {"sk-current-SECRET1", "sk-openai-SECRET2",  "acc-vorn-SECRET3",
                                            "ref-vorn-SECRET4",   "123:tg-SECRET5",     "dc-SECRET6",
                                            "ghp_SECRET7",        "mcp-api-key-SECRET8"};
  // The third secret is stored both as the provider's key and as the account token, as after a
  // real login.
  PatchSettings({{"provider",
                  {{"provider", "openai"},
                   {"api_key", secrets[0]},
                   {"api_keys", {{"openai", secrets[1]}, {"vorn", secrets[2]}}}}},
                 {"auth", {{"vorn_access_token", secrets[2]}, {"vorn_refresh_token", secrets[3]}}},
                 {"live_mode", {{"telegram_token", secrets[4]}, {"discord_token", secrets[5]}}}});
  WriteProduct("mcp_settings.json",
               json{{"mcpServers",
                     {{"gh", {{"command", "gh"}, {"env", {{"GITHUB_TOKEN", secrets[6]}, {"OPENAI_API_KEY", secrets[7]}}}}}}}}
                   .dump());
  // Adds one rule so that listing the permissions has something to print.
  ASSERT_EQ(Qv({"permissions", "add", "--tool", "read_file"}).code, 0);
  // Answers by path and not from a queue, because several commands run at once and their requests
  // may arrive in any order.
  service_.SetHandler([](const HttpRequest& req) {
    if (req.path == "/api/v1/users/me") return HttpResponse::Json(200, R"({"user":{"email":"a@b.c"}})");
    return HttpResponse::Json(200, R"({"plan":"pro"})");
  });

  // Includes direct requests for single secret settings, such as provider.api_key. These too have
  // to succeed without showing the value.
  const std::vector<std::vector<std::string>> commands = {
      {"config", "get"},
      {"config", "get", "provider"},
      {"config", "get", "provider.api_key"},
      {"config", "get", "provider.api_keys"},
      {"config", "get", "auth"},
      {"config", "get", "live_mode"},
      {"config", "doctor"},
      {"doctor"},
      {"auth", "status"},
      {"auth", "token"},
      {"account"},
      {"account", "billing"},
      {"account", "models"},
      {"providers", "list"},
      {"providers", "doctor"},
      {"providers", "test", "openai"},
      {"providers", "models", "openai"},
      {"providers", "key", "status"},
      {"models", "list"},
      {"models", "current"},
      {"models", "pick"},
      {"permissions", "list"},
      {"mcp", "list"},
      {"live", "status", "-s", "127.0.0.1:1"},
      {"live", "test"},
  };
  // Text as users read it, and JSON with the debug logs on (the logs do not depend on
  // the output form). The commands only read, so they run a few at a time.
  struct Started {
    // The command line as text, kept with the process so that a failure can name the run it
    // belongs to.
    std::string what;
    std::unique_ptr<platform::Process> process;
  };
  auto check = [&](Started& s) {
    const auto& exit = s.process->Wait();
    // A command that failed early would print little and pass the search for secrets without
    // proving anything, so success is required first.
    EXPECT_EQ(exit.exit_code, 0) << s.what << ": " << exit.stderr_text;
    for (const auto& secret : secrets) {
      EXPECT_EQ(exit.stdout_text.find(secret), std::string::npos) << s.what << " printed " << secret;
      // The error stream is searched as well, since debug logs could reveal what the normal output
      // hides.
      EXPECT_EQ(exit.stderr_text.find(secret), std::string::npos) << s.what << " logged " << secret;
    }
  };
  std::vector<Started> running;
  for (const auto& base_args : commands) {
    for (bool json_and_debug : {false, true}) {
      auto args = base_args;
      if (json_and_debug) args.push_back("--json");
      // The variable is passed in both runs, empty when debug logs are to be off, so a value in
      // the tester's own environment does not decide the outcome.
      auto p = Start(args, Env({std::string("QUORVANE_DEBUG=") + (json_and_debug ? "1" : "")}));
      ASSERT_TRUE(p) << p.error().message();
      running.push_back({base::Join(args, " ") + (json_and_debug ? " (debug)" : ""), std::move(*p)});
      // At most four processes run together, and a batch is finished before the next begins. With
      // 25 commands in two forms there are 50 runs: twelve full batches and two left over.
      if (running.size() == 4) {
        for (auto& s : running) check(s);
        running.clear();
      }
    }
  }
  // Checks the runs that did not fill a last batch of four; without this they would be started but
  // never examined.
  for (auto& s : running) check(s);
}

}  // namespace
}  // namespace quorvane::cmd
