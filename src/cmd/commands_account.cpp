// The account commands: sign-in by device approval (`login`, `auth login`), sign-out,
// the account status, the saved token (masked unless --show), billing and the hosted
// models. Tokens live in the settings file; nothing here prints one unless asked.
#include <chrono>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cmd/command_kit.hpp"
#include "cmd/commands_providers.hpp"
#include "config/settings.hpp"
#include "vornauth/vornauth.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

// Covers the whole sign-in, both the request for a code and the wait for the user's approval.
constexpr auto kLoginLimit = std::chrono::minutes(20);
constexpr auto kStatusLimit = std::chrono::seconds(5);
constexpr auto kBillingLimit = std::chrono::seconds(8);

// A token of more than 10 bytes as its first and last 4 bytes; a shorter one as "***".
std::string ShownToken(const std::string& token, bool show) {
  // An empty token stays empty, so a missing one is not shown as a masked one. "abcdefghijkl"
  // becomes "abcd...ijkl".
  if (show || token.empty()) return token;
  if (token.size() > 10) return token.substr(0, 4) + "..." + token.substr(token.size() - 4);
  return "***";
}

// The first of the user record's entries that reads as a non-blank text.
std::string FirstInterfaceString(const Json& user, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the order of preference. Null and blank entries are passed over, and a
  // value that is not a string is used as its JSON text: {"email": " ", "id": 42} gives "42" when
  // both are asked for. A record that is not an object gives an empty string.
  if (!user.is_object()) return "";
  for (auto key : keys) {
    auto it = user.find(std::string(key));
    if (it == user.end() || it->is_null()) continue;
    std::string text = it->is_string() ? it->get<std::string>() : base::json::Dump(*it);
    if (!base::TrimSpace(text).empty()) return std::string(base::TrimSpace(text));
  }
  return "";
}

// Gets a code, shows it, waits for approval, then saves the tokens. Success is reported only after
// the save, so a failed save ends in its error. With JSON output two separate documents are
// printed, one before the wait and one after it.
base::Status Login(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  vornauth::Client client = vornauth::NewClient();
  auto [ctx, release] = base::WithTimeout(in.ctx, kLoginLimit);
  auto login = client.StartDeviceLogin(ctx, "quorvane-cli");
  if (!login) {
    release();
    return base::Fail(login.error());
  }
  if (in.opts.json_out) {
    Json j = Json::object();
    j["expiresAt"] = base::UnixMilli(login->ExpiresAt);
    j["userCode"] = login->UserCode;
    j["verificationUrl"] = login->VerificationURL;
    // `in.out` is printed only when the command ends, which would be too late: the user needs the
    // address and the code in order to approve.
    in.PrintNow(WriteJSON(j));
  } else {
    in.PrintNow(fmt::format("Open: {}\nCode: {}\nWaiting for approval until {}...\n", login->VerificationURL,
                            login->UserCode, base::FormatKitchen(login->ExpiresAt)));
  }
  // Blocks until the sign-in is approved, fails or runs into the limit; `ctx` also ends with the
  // command's own context.
  auto tokens = client.WaitForDeviceToken(ctx, *login);
  release();
  if (!tokens) return base::Fail(tokens.error());
  if (auto st = vornauth::SaveTokens(store->get(), tokens->AccessToken, tokens->RefreshToken, tokens->ExpiresAt);
      !st) {
    return st;
  }
  if (in.opts.json_out) {
    Json j = Json::object();
    j["expiresAt"] = base::UnixMilli(tokens->ExpiresAt);
    j["ok"] = true;
    in.PrintNow(WriteJSON(j));
  } else {
    in.PrintNow("Signed in to Vorn Account.\n");
  }
  return base::Ok();
}

base::Status Logout(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  if (auto st = vornauth::ClearTokens(store->get()); !st) return st;
  in.out += in.opts.json_out ? WriteJSON(Json{{"ok", true}}) : "Signed out.\n";
  return base::Ok();
}

// Not being signed in is a result here, not a failure: once the settings store opens, the command
// returns success, so a script must read `authenticated` rather than the exit status.
base::Status PrintAuthStatus(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  auto [ctx, release] = base::WithTimeout(in.ctx, kStatusLimit);
  vornauth::AccountStatus st = vornauth::Status(ctx, store->get());
  release();
  if (in.opts.json_out) {
    in.out += WriteJSON(vornauth::ToJson(st));
    return base::Ok();
  }
  in.out += fmt::format("authenticated: {}\n", st.Authenticated);
  in.out += fmt::format("token source: {}\n", base::TrimSpace(st.TokenSource).empty() ? "none" : st.TokenSource);
  in.out += fmt::format("api: {}\n", st.APIBaseURL);
  if (!st.User.empty()) {
    // The user line is optional: a record that does not parse, or holds none of these entries,
    // just leaves it out.
    auto user = base::json::Parse(st.User.text);
    if (user) {
      std::string who = FirstInterfaceString(*user, {"email", "username", "name", "id"});
      if (!who.empty()) in.out += fmt::format("user: {}\n", who);
    }
  }
  return base::Ok();
}

// Masking applies to the JSON output too, unless `--show` is given. A missing token is
// `configured: false` with an empty `token` there, and "token: missing" in plain text.
base::Status AuthToken(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  auto [token, source] = vornauth::AccessToken((*store)->Get());
  std::string shown = ShownToken(token, in.Switch("show"));
  if (in.opts.json_out) {
    Json j = Json::object();
    j["configured"] = !token.empty();
    j["source"] = source;
    j["token"] = shown;
    in.out += WriteJSON(j);
  } else if (!token.empty()) {
    in.out += fmt::format("token: {}\nsource: {}\n", shown, source);
  } else {
    in.out += "token: missing\n";
  }
  return base::Ok();
}

base::Status AccountBilling(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  auto [token, source] = vornauth::AccessToken((*store)->Get());
  // Checked before the request, so someone who is not signed in is told how to sign in without any
  // wait on the network.
  if (token.empty()) return base::Fail("not signed in; run `quorvane login`");
  auto [ctx, release] = base::WithTimeout(in.ctx, kBillingLimit);
  auto billing = vornauth::NewClient().Billing(ctx, token);
  release();
  if (!billing) return base::Fail(billing.error());
  // Printed as JSON whether or not JSON output was asked for.
  in.out += WriteJSON(*billing);
  return base::Ok();
}

// Lists the models of the one provider whose id is "vorn"; when it is not among the available
// providers the command fails instead of printing an empty list.
base::Status AccountModels(Invocation& in) {
  auto loaded = LoadProvidersForCLI(in.ctx, false);
  if (!loaded) return base::Fail(loaded.error());
  for (const auto& p : loaded->manager->GetAvailableProviders()) {
    if (p.id != "vorn") continue;
    // An empty settings record: no model is marked as the current one.
    PrintProviderModels(in.out, p, config::Settings{});
    return base::Ok();
  }
  return base::Fail("subscription provider `vorn` is not configured");
}

// Not marked `ends_at_once`, since it waits for the user's approval. Built by a function because
// the same command appears both under `auth` and at the top level.
CommandSpec LoginCommand() { return {.name = "login", .description = "Sign in to Vorn Account", .run = Login}; }
CommandSpec LogoutCommand() {
  return {.name = "logout", .description = "Sign out from Vorn Account", .run = Logout, .ends_at_once = true};
}

}  // namespace

// `auth` has no action of its own, so naming it alone prints its help. `account` has one and shows
// the status, the same as `account status`. Of these commands only `logout` and `auth token` are
// marked `ends_at_once`; the others may wait on the network.
std::vector<CommandSpec> NewAccountCommands() {
  CommandSpec auth{.name = "auth", .description = "Manage Vorn Account authentication"};
  auth.subcommands = {
      LoginCommand(),
      LogoutCommand(),
      {.name = "status", .description = "Show Vorn Account authentication status", .run = PrintAuthStatus},
      {.name = "token",
       .description = "Show saved token status, or the raw token with --show",
       .flags = {{.name = "show", .help = "print the raw token", .is_switch = true}},
       .run = AuthToken,
       .ends_at_once = true},
  };
  CommandSpec account{.name = "account",
                      .description = "Show Vorn Account billing and hosted Quorvane models",
                      .run = PrintAuthStatus};
  account.subcommands = {
      {.name = "status", .description = "Show account status", .run = PrintAuthStatus},
      {.name = "billing", .description = "Show credits and entitlements", .run = AccountBilling},
      {.name = "models", .description = "List subscription models", .run = AccountModels},
  };
  return {auth, LoginCommand(), LogoutCommand(), account};
}

}  // namespace quorvane::cmd
