// The controller: construction, provider selection and reload, the sessions facade,
// the run-abort registry and the commit-message request on the wire.
#include "agent/controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A test that builds a controller declares this first, so the controller is destroyed before the
// temporary home and workspace it works in. Session files end up under the home's product
// directory, and the workspace path is what GetCWD reports.
struct Env {
  test::TempHome home;
  test::TempWorkspace ws{true};
};

// The tests keep this pointer after handing it to the controller, which writes provider switches
// back into the same object. BaseURL, CredentialMode and APIType are left unset, so a run that
// falls back to the main provider shows them empty.
std::shared_ptr<Config> AnthropicConfig() {
  auto cfg = std::make_shared<Config>();
  cfg->Provider = {.Provider = "anthropic", .APIKey = "main-key", .Model = "claude-main"};
  return cfg;
}

// EXPECT is used because the ASSERT macros return void and can't appear in a function with a
// result. A failed build therefore yields nullptr, and each caller has to check the pointer before
// using it.
std::unique_ptr<Controller> MustBuild(std::shared_ptr<Config> cfg, ControllerDeps deps = {}) {
  auto c = NewController(std::move(cfg), std::move(deps));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

TEST(Controller, BuildsWithNoSharedServicesAndRefusesAnUnknownProvider) {
  Env env;
  auto c = MustBuild(AnthropicConfig());
  ASSERT_TRUE(c);
  // Both sides are resolved first because a temporary directory may be reached through a symbolic
  // link, which would make equal places differ as text.
  EXPECT_EQ(fs::canonical(c->GetCWD()), fs::canonical(env.ws.path()));
  EXPECT_TRUE(fs::is_directory(env.home.ProductDir() / "sessions"));
  EXPECT_EQ(c->GetProviderSelection().Main().record.Model, "claude-main");

  auto cfg = std::make_shared<Config>();
  cfg->Provider.Provider = "foo";
  auto bad = NewController(cfg);
  ASSERT_FALSE(bad.has_value());
  // Construction puts "create provider: " in front of the message, while ReloadProvider returns
  // the same failure without that prefix.
  EXPECT_EQ(bad.error().message(), "create provider: unknown provider: foo");
}

TEST(Controller, TruncateStringCountsCharacters) {
  // The é takes two bytes, so the input is three characters in four bytes. A limit of 2 keeps "a"
  // and the whole é, three bytes, where a cut by bytes would split the character.
  EXPECT_EQ(TruncateString("a\xC3\xA9z", 2), "a\xC3\xA9... (truncated)");
  // A text exactly as long as the limit comes back unchanged, without the suffix.
  EXPECT_EQ(TruncateString("abc", 3), "abc");
  EXPECT_EQ(TruncateString("", 0), "");
  // The name is matched without regard to case or surrounding spaces.
  EXPECT_TRUE(ProviderSupportsDefaultEmbeddings(" OpenAI "));
  EXPECT_FALSE(ProviderSupportsDefaultEmbeddings("anthropic"));
}

// ------------------------------------------------------------------ provider selection

std::shared_ptr<config::ProvidersManager> ProvidersFixture() {
  config::ProvidersConfig cat;
  config::ProviderConfig openai;
  openai.enabled = true;
  openai.key = "catalogue-key";
  openai.base_url = "http://127.0.0.1:9/v1";
  // gpt-a needs a key and names an api_type that must arrive in the resolved record. free-m needs
  // no key and has no api_type, so both of those fields are expected to be empty for it.
  openai.models = {{.id = "gpt-a", .credential_mode = "provider_key", .api_type = "responses"},
                   {.id = "free-m", .credential_mode = "none"}};
  cat.providers["openai"] = openai;
  config::ProviderConfig anthropic;
  // Enabled but without a key: claude-x can be found and listed, yet choosing it fails for lack of
  // access. That separates "API key unavailable" from "model unavailable".
  anthropic.enabled = true;
  anthropic.models = {{.id = "claude-x", .credential_mode = "provider_key"}};
  cat.providers["anthropic"] = anthropic;
  return std::make_shared<config::ProvidersManager>(cat, config::ServiceAddresses{});
}

TEST(ProviderSelection, ModeModelsFallBackToTheMainProviderWithOneLineEach) {
  Env env;
  struct Case {
    std::string name;
    bool enabled;
    // Provider and model for one mode. The plan flag below decides whether the pair goes into the
    // plan or the act slot, and the same flag is passed to the resolve call.
    config::ModeModel pair;
    bool plan;
    bool with_manager;
    std::string user_key;
    std::string want_provider, want_model, want_key, want_mode, want_base, want_api_type;
    std::string want_log;  // empty: nothing logged
  };
  // Rows are positional: inputs up to user_key, then the expected record, then the log text. A
  // disabled feature, a pair equal to the main one, a blank model and a missing manager fall back
  // silently. An unknown model or a missing key falls back too, but leaves a log line saying why.
  const std::vector<Case> cases = {
      {"disabled", false, {"openai", "gpt-a"}, true, true, "", "anthropic", "claude-main", "main-key", "", "", "", ""},
      {"pair equal to main",
       true,
       {"anthropic", "claude-main"},
       false,
       true,
       "",
       "anthropic",
       "claude-main",
       "main-key",
       "",
       "",
       "",
       ""},
      {"blank model", true, {"openai", "  "}, true, true, "", "anthropic", "claude-main", "main-key", "", "", "", ""},
      {"no manager",
       true,
       {"openai", "gpt-a"},
       true,
       false,
       "",
       "anthropic",
       "claude-main",
       "main-key",
       "",
       "",
       "",
       ""},
      {"unknown model",
       true,
       {"openai", "nope"},
       true,
       true,
       "",
       "anthropic",
       "claude-main",
       "main-key",
       "",
       "",
       "",
       "Mode model openai:nope skipped: model unavailable"},
      {"no key",
       true,
       {"anthropic", "claude-x"},
       true,
       true,
       "",
       "anthropic",
       "claude-main",
       "main-key",
       "",
       "",
       "",
       "Mode model anthropic:claude-x skipped: API key unavailable"},
      {"mode none drops the stored key",
       true,
       {"openai", "free-m"},
       true,
       true,
       "user-key",
       "openai",
       "free-m",
       "",
       "none",
       "http://127.0.0.1:9/v1",
       "",
       ""},
      {"user key first", false, {}, false, true, "user-key", "", "", "", "", "", "", ""},
  };
  // Taken by value because one row is replaced inside the loop while the table itself is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "user key first") {
      // This replaces the row's table values completely. The catalogue holds "catalogue-key" for
      // openai and the user has stored "user-key", and the record must carry the user's. It also
      // covers the act slot with a pair that really resolves.
      c = {c.name,     true,           {"openai", "gpt-a"},     false,       true, "user-key", "openai", "gpt-a",
           "user-key", "provider_key", "http://127.0.0.1:9/v1", "responses", ""};
    }
    auto cfg = AnthropicConfig();
    cfg->ModeModels.enabled = c.enabled;
    (c.plan ? cfg->ModeModels.plan : cfg->ModeModels.act) = c.pair;
    auto pm = ProvidersFixture();
    if (!c.user_key.empty()) pm->SetUserKey("openai", c.user_key);
    ControllerDeps deps;
    if (c.with_manager) deps.Providers = pm;
    auto ctl = MustBuild(cfg, deps);
    ASSERT_TRUE(ctl);
    // Capture starts only after the controller is built, so messages from construction don't count
    // against rows that expect an empty log.
    base::log::UseCapture();
    (void)base::log::Captured();
    auto r = ctl->GetProviderSelection().ResolveProviderForRequest(c.plan);
    std::string logged = base::log::Captured();
    // Restored before the assertions, since a failing ASSERT leaves the test at once and would
    // keep the log captured for later tests.
    base::log::UseStderr();
    ASSERT_TRUE(r.provider);
    EXPECT_EQ(r.record.Provider, c.want_provider);
    EXPECT_EQ(r.record.Model, c.want_model);
    EXPECT_EQ(r.record.APIKey, c.want_key);
    EXPECT_EQ(r.record.CredentialMode, c.want_mode);
    EXPECT_EQ(r.record.BaseURL, c.want_base);
    EXPECT_EQ(r.record.APIType, c.want_api_type);
    if (c.want_log.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, HasSubstr(c.want_log));
    }
    // In this table an expected "anthropic" always means a fallback. The pointers are compared to
    // show that the main provider object itself is handed out, not a new one with equal settings.
    if (c.want_provider == "anthropic") {
      EXPECT_EQ(r.provider, ctl->GetProviderSelection().Main().provider);
    }
    // The mode provider serves one run only: the main provider stays.
    EXPECT_EQ(ctl->GetProviderSelection().Main().record.Model, "claude-main");
  }
}

TEST(ProviderSelection, TheModelCommandListsAndSwitchesOverTheProvidersManager) {
  Env env;
  // No providers manager is passed here, so even the plain listing is refused.
  auto bare = MustBuild(AnthropicConfig());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->GetProviderSelection().ModelCommand(""), "❌ Model switching is not available in this session.");

  auto cfg = AnthropicConfig();
  ControllerDeps deps;
  deps.Providers = ProvidersFixture();
  auto ctl = MustBuild(cfg, deps);
  ASSERT_TRUE(ctl);
  struct Case {
    std::string arg;
    std::string want;  // the whole answer, or its beginning for the list
  };
  // Order matters: the refusals come first and the one successful switch last, because the checks
  // after the loop read the configuration it leaves behind. The last argument also shows that
  // surrounding spaces are dropped.
  const std::vector<Case> cases = {
      {"a:b:c", "❌ Invalid format. Use: `/model provider:model`"},
      {"openai", "❌ Invalid format. Use: `/model provider:model`"},
      {"openai:nope", "❌ Model 'nope' is not available for provider 'openai'."},
      {"anthropic:claude-x",
       "❌ No access configured for provider 'anthropic'. Sign in to Vorn or add an API key in settings."},
      {" openai:free-m ", "✅ Switched to **openai** (`free-m`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(ctl->GetProviderSelection().ModelCommand(c.arg), c.want);
  }
  // The switch reached the caller's configuration; a mode "none" model carries no key.
  EXPECT_EQ(cfg->Provider.Provider, "openai");
  EXPECT_EQ(cfg->Provider.Model, "free-m");
  // The "main-key" of the previous provider must not travel along to openai.
  EXPECT_EQ(cfg->Provider.APIKey, "");
  EXPECT_EQ(cfg->Provider.CredentialMode, "none");
  EXPECT_EQ(cfg->Provider.BaseURL, "http://127.0.0.1:9/v1");

  // With an empty argument the command lists models. claude-x appears although it has no key, so
  // being listed does not mean that a switch to it will succeed.
  std::string list = ctl->GetProviderSelection().ModelCommand("");
  EXPECT_TRUE(list.starts_with("### 🤖 Available Models\n\n")) << list;
  EXPECT_THAT(list, HasSubstr("  - `openai:free-m` (current)\n"));
  EXPECT_THAT(list, HasSubstr("  - `anthropic:claude-x`\n"));
  EXPECT_TRUE(list.ends_with("**Usage**: `/model provider:model` (e.g. `/model anthropic:claude-3-5-sonnet`)"));

  // A run whose prompt is the command answers through its updates and calls no model.
  auto s = ctl->GetSessions().CreateSession();
  std::vector<std::string> answers;
  auto st = ctl->Chat(base::Context::Background(),
                      ChatRequestInput{.SessionID = s->ID(), .Content = "/model anthropic:claude-x"},
                      [&](const ChatValue& v) {
                        // Updates arrive as a variant and not every one carries a message, so both
                        // are checked before the text is read.
                        if (auto* u = std::get_if<ChatUpdate>(&v); u && u->Message)
                          answers.push_back(u->Message->Content);
                      });
  // A refused switch is still a successful run: the refusal arrives as message text, not as an
  // error from Chat.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(answers,
              testing::Contains("❌ No access configured for provider 'anthropic'. Sign in to Vorn or add an API key in "
                                "settings."));
}

TEST(ProviderSelection, AFailedReloadChangesNothingAndASuccessReachesTheCallersConfig) {
  Env env;
  auto cfg = AnthropicConfig();
  auto ctl = MustBuild(cfg);
  ASSERT_TRUE(ctl);
  // A copy of the provider pointer and its record, taken before any reload. It serves as the
  // reference for "nothing changed" and later stands in for a run that is still using the old
  // provider.
  auto before = ctl->GetProviderSelection().Main();
  auto st = ctl->GetProviderSelection().ReloadProvider({.Provider = "foo", .Model = "x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown provider: foo");
  // Comparing pointers shows that the failed reload did not even rebuild the same provider.
  EXPECT_EQ(ctl->GetProviderSelection().Main().provider, before.provider);
  EXPECT_EQ(cfg->Provider, before.record);

  ASSERT_TRUE(
      ctl->GetProviderSelection().ReloadProvider({.Provider = "gemini", .APIKey = "k", .Model = "g-1"}).has_value());
  EXPECT_EQ(cfg->Provider.Model, "g-1");
  EXPECT_EQ(ctl->GetProviderSelection().Main().provider->Name(), "gemini");
  EXPECT_EQ(before.provider->Name(), "anthropic");  // a run that resolved earlier keeps its provider
}

TEST(ProviderSelection, ARunNeverSeesAProviderMixedWithAnotherModel) {
  Env env;
  auto ctl = MustBuild(AnthropicConfig());
  ASSERT_TRUE(ctl);
  const provider::ProviderConfig a{.Provider = "anthropic", .APIKey = "k", .Model = "claude-main"};
  const provider::ProviderConfig g{.Provider = "gemini", .APIKey = "k", .Model = "g-1"};
  std::atomic<bool> stop{false};
  // Even rounds load gemini and odd ones anthropic, so the first reload already changes the pair.
  // Without a providers manager, each resolve on the other thread returns the main provider.
  std::thread reloader([&] {
    for (int i = 0; i < 200 && !stop; ++i)
      ASSERT_TRUE(ctl->GetProviderSelection().ReloadProvider(i % 2 ? a : g).has_value());
  });
  for (int i = 0; i < 400; ++i) {
    auto r = ctl->GetProviderSelection().ResolveProviderForRequest(false);
    // Both sides must be true or both false. A gemini provider with "claude-main", or an anthropic
    // one with "g-1", would mean that provider and record were read from two different reloads.
    ASSERT_EQ(r.provider->Name() == "gemini", r.record.Model == "g-1") << i;
  }
  // Lets the reloader finish early once the reads are done. The join must come before the
  // controller goes out of scope, since the thread uses it by reference.
  stop = true;
  reloader.join();
}

// ------------------------------------------------------------------ sessions facade

TEST(SessionsFacade, HandedOutSessionsSaveThemselvesAndFireTheCreationHook) {
  Env env;
  auto ctl = MustBuild(AnthropicConfig());
  ASSERT_TRUE(ctl);
  std::vector<std::string> created;
  // Set before the first session is created, otherwise its id would be missing from the list
  // compared below.
  ctl->GetSessions().OnCreated([&](const std::string& id) { created.push_back(id); });
  const fs::path dir = env.home.ProductDir() / "sessions";

  auto s = ctl->GetSessions().CreateSession();
  s->StateHandler().AddMessage({.Role = "user", .Content = "first words"});
  ctl->GetSessions().Store().Flush();  // the session's writer saves in the background
  EXPECT_THAT(test::ReadAll(dir / (s->ID() + ".json")), HasSubstr("first words"));

  // Hydrating an existing id replaces its messages, fires the hook again, rewrites the file.
  ctl->GetSessions().HydrateSession(s->ID(), {{.Role = "user", .Content = "replaced"}});
  // There is no Flush here, unlike above: the file must already be rewritten when HydrateSession
  // returns.
  auto text = test::ReadAll(dir / (s->ID() + ".json"));
  EXPECT_THAT(text, HasSubstr("replaced"));
  EXPECT_THAT(text, testing::Not(HasSubstr("first words")));
  EXPECT_EQ(created, (std::vector<std::string>{s->ID(), s->ID()}));

  // Looking up an unknown id must not create a session or leave a file behind.
  EXPECT_EQ(ctl->GetSessions().GetSession("unknown"), nullptr);
  EXPECT_FALSE(fs::exists(dir / "unknown.json"));

  auto snap = ctl->GetSessions().GetSessionSnapshot("");
  EXPECT_EQ(snap["session_id"], "default");
  EXPECT_EQ(snap["messages"], nlohmann::json::array());
  EXPECT_EQ(snap["todos"], nlohmann::json::array());
  auto listed = ctl->GetSessions().GetSessionSnapshot(s->ID());
  EXPECT_EQ(listed["messages"].size(), 1u);

  // The count is taken just before the deletion and compared as a difference, so the test doesn't
  // depend on which other sessions are listed.
  size_t n = ctl->GetSessions().ListSessions().size();
  ctl->GetSessions().DeleteSession(s->ID());
  auto after = ctl->GetSessions().ListSessions();
  EXPECT_EQ(after.size(), n - 1);
  for (const auto& x : after) EXPECT_NE(x->ID(), s->ID());
  EXPECT_FALSE(fs::exists(dir / (s->ID() + ".json")));
}

TEST(SessionsFacade, MainSessionIdBindsOnlyNamesOfSessionFiles) {
  Env env;
  auto ctl = MustBuild(AnthropicConfig());
  ASSERT_TRUE(ctl);
  // A valid id is bound first, so a refused one shows up as "s_1" staying in place.
  ctl->GetPlanning().SetMainSessionID("s_1");
  // Session files are named after the id plus ".json", so an id with a separator could point
  // outside the sessions directory. Both slash styles are refused, whatever the platform.
  for (const char* bad : {"", ".", "..", "../etc", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    ctl->GetPlanning().SetMainSessionID(bad);
    EXPECT_EQ(ctl->GetPlanning().Plans().MainSessionID(), "s_1");
  }
}

// ------------------------------------------------------------------ run aborts

TEST(RunAborts, TableOfRegistrationsAndAborts) {
  Env env;
  enum class Op { kSession, kRun, kCurrent };
  struct Reg {
    std::string session, run;
  };
  // want_cancelled holds indexes into regs, and want_swarm_aborts counts the calls of the
  // OnAbortAll hook.
  struct Case {
    std::string name;
    std::vector<Reg> regs;
    Op op;
    std::string session, run;
    bool want;
    std::vector<int> want_cancelled;
    int want_swarm_aborts;
  };
  // The hook fires once in every row, even where no run matches and the abort returns false. With
  // two runs in one session, aborting the session reaches only the later one: r1 at index 0 stays
  // untouched and r2 at index 1 is cancelled.
  const std::vector<Case> cases = {
      {"session found", {{"s_1", "r1"}}, Op::kSession, "s_1", "", true, {0}, 1},
      {"session with spaces", {{"s_1", "r1"}}, Op::kSession, "  s_1 ", "", true, {0}, 1},
      {"blank session", {{"s_1", "r1"}}, Op::kSession, "  ", "", false, {}, 1},
      {"unknown session", {{"s_1", "r1"}}, Op::kSession, "s_2", "", false, {}, 1},
      {"run found", {{"s_1", "r1"}}, Op::kRun, "s_1", "r1", true, {0}, 1},
      {"blank run id is the session", {{"s_1", "r1"}}, Op::kRun, "s_1", " ", true, {0}, 1},
      {"unknown run key", {{"s_1", "r1"}}, Op::kRun, "s_1", "r2", false, {}, 1},
      {"later run of two", {{"s_1", "r1"}, {"s_1", "r2"}}, Op::kSession, "s_1", "", true, {1}, 1},
      {"current with nothing registered", {}, Op::kCurrent, "", "", true, {}, 1},
      {"current cancels every session", {{"s_1", "r1"}, {"s_2", "r1"}}, Op::kCurrent, "", "", true, {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own controller, so registrations left over from one row can't be hit by
    // the next.
    auto ctl = MustBuild(AnthropicConfig());
    ASSERT_TRUE(ctl);
    int swarm = 0;
    ctl->GetAborts().OnAbortAll([&] { ++swarm; });
    // Sized before registering, because each cancel function keeps a reference to this vector and
    // its own copy of the index.
    std::vector<int> calls(c.regs.size());
    for (size_t i = 0; i < c.regs.size(); ++i)
      ctl->GetAborts().Register(c.regs[i].session, c.regs[i].run, base::CancelFunc([&calls, i] { ++calls[i]; }));
    bool got = true;
    switch (c.op) {
      case Op::kSession:
        got = ctl->GetAborts().AbortSession(c.session);
        break;
      case Op::kRun:
        got = ctl->GetAborts().AbortRun(c.session, c.run);
        break;
      case Op::kCurrent:
        // No result is read here, so got keeps its initial true and the rows for this operation
        // expect true.
        ctl->GetAborts().AbortCurrentSession();
        break;
    }
    EXPECT_EQ(got, c.want);
    std::vector<int> cancelled;
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i] > 0) cancelled.push_back(static_cast<int>(i));
    EXPECT_EQ(cancelled, c.want_cancelled);
    EXPECT_EQ(swarm, c.want_swarm_aborts);
  }
}

TEST(RunAborts, AnEarlierRunEndingLeavesTheLaterOneAbortable) {
  Env env;
  auto ctl = MustBuild(AnthropicConfig());
  ASSERT_TRUE(ctl);
  int first = 0, second = 0;
  // The token identifies this one registration. Both runs share the session "s_1", and by the time
  // the first unregisters, the session already stands for r2, which must survive that call.
  auto t1 = ctl->GetAborts().Register("s_1", "r1", base::CancelFunc([&] { ++first; }));
  ctl->GetAborts().Register("s_1", "r2", base::CancelFunc([&] { ++second; }));
  ctl->GetAborts().Unregister("s_1", "r1", t1);
  EXPECT_FALSE(ctl->GetAborts().AbortRun("s_1", "r1"));
  EXPECT_TRUE(ctl->GetAborts().AbortSession("s_1"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Once aborted, the session has nothing left to cancel.
  EXPECT_FALSE(ctl->GetAborts().AbortSession("s_1"));
  // Aborting through the session also removed the run's own key, so the same run can't be
  // cancelled a second time by its id.
  EXPECT_FALSE(ctl->GetAborts().AbortRun("s_1", "r2"));
}

// ------------------------------------------------------------------ commit message on the wire

TEST(CommitMessage, TheInstructionAndDiffReachEachWireAndAnEmptyDiffSendsNothing) {
  Env env;
  struct Wire {
    std::string provider, base_suffix, reply;
  };
  // Each reply has the shape of its provider's API, with the same text padded by spaces and a line
  // break to show that the result is trimmed.
  const std::vector<Wire> wires = {
      {"openai", "/v1",
       R"({"id":"x","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"  feat: add x\n"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})"},
      {"anthropic", "",  // the address comes from the service addresses
       R"({"id":"x","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"  feat: add x\n"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"},
  };
  for (const auto& w : wires) {
    SCOPED_TRACE(w.provider);
    test::HttpServer server([&](const test::HttpRequest&) { return test::HttpResponse::Json(200, w.reply); });
    auto cfg = std::make_shared<Config>();
    cfg->Provider = {.Provider = w.provider, .APIKey = "k", .Model = "m-1"};
    // openai gets the test server through its configured base URL, including the "/v1" part.
    // anthropic leaves BaseURL empty and finds the server through the service addresses set below.
    if (!w.base_suffix.empty()) cfg->Provider.BaseURL = server.url() + w.base_suffix;
    ControllerDeps deps;
    deps.Addresses.anthropic = server.url();
    auto ctl = MustBuild(cfg, deps);
    ASSERT_TRUE(ctl);

    auto empty = ctl->GenerateCommitMessage(base::Context::Background(), "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "empty diff");
    // The empty diff is refused before anything is sent. This also makes the later count of
    // exactly one request meaningful.
    EXPECT_EQ(server.RequestCount(), 0u);

    auto msg = ctl->GenerateCommitMessage(base::Context::Background(), "+ line \xC3\xA9");
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(*msg, "feat: add x");
    ASSERT_EQ(server.RequestCount(), 1u);
    auto body = nlohmann::json::parse(server.LastRequest().body);
    EXPECT_EQ(body["model"], "m-1");
    const std::string text = body.dump();
    // The whole body is searched as text because the two formats keep the prompt in different
    // places.
    EXPECT_THAT(text, HasSubstr("Generate a concise, conventional commit message for the following git diff. Output "
                                "ONLY the message, no extra text."));
    // dump() writes a line break as a backslash followed by n, hence the doubled backslash here.
    // The é stays as its two raw bytes, since dump() doesn't escape non-ASCII characters by
    // default.
    EXPECT_THAT(text, HasSubstr("Diff:\\n+ line \xC3\xA9"));
    EXPECT_FALSE(body.contains("tools"));
  }
}

}  // namespace
}  // namespace quorvane::agent
