// The daemon's settings, provider, permission, checkpoint, index, live-mode, extension
// and audio requests, served by the real handler over a real agent controller in a
// throw-away HOME and workspace, with a loopback model service. The transcripts
// tests/transcripts/requests_*.jsonl play the protocol; the tests here check the
// files and services behind it.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "agent/config.hpp"
#include "agent/controller_extensions.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "config/settings.hpp"
#include "host/orchestrator.hpp"
#include "host/stdio_host.hpp"
#include "livemode/controller.hpp"
#include "platform/env.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "serve_clients.hpp"
#include "server/controller_agent.hpp"
#include "server/handler.hpp"
#include "server/hub.hpp"
#include "server/settings_mask.hpp"
#include "server/skill_settings.hpp"
#include "support/fake_messengers.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/transcript.hpp"

namespace quorvane::server {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Keeps every envelope sent through it (owned by a shared_ptr, as the hub's are).
class Collect : public ResponseWriter {
 public:
  // The envelope is copied under the lock because the handler may send from one thread while a
  // test drives the same writer from another, as the audio tests do.
  void Send(const RPCMessage& m) override {
    std::lock_guard l(mu_);
    sent_.push_back(m);
  }
  // Returns a copy, so a caller can index and iterate it without the lock while further envelopes
  // arrive.
  std::vector<RPCMessage> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  RPCMessage Last() {
    std::lock_guard l(mu_);
    return sent_.empty() ? RPCMessage{} : sent_.back();
  }
  void Clear() {
    std::lock_guard l(mu_);
    sent_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<RPCMessage> sent_;
};

// A payload that does not parse becomes a null Json, so a bad reply shows up as a failed
// comparison in the test and not as an exception here.
Json PayloadOf(const RPCMessage& m) { return base::json::Parse(m.Payload.text).value_or(Json()); }

// Payload and id are raw JSON text, not values to be encoded: the default id is the number 1, and
// tests pass an empty payload for requests that take no parameters.
RPCMessage Request(std::string type, std::string payload, std::string id = "1") {
  RPCMessage m;
  m.Type = std::move(type);
  m.Payload.text = std::move(payload);
  m.ID.text = std::move(id);
  return m;
}

// Both secrets are longer than ten characters, so their masks show the two ends: "sk-f...6789" and
// "1234...cdef".
constexpr const char* kFirstKey = "sk-first-key-0123456789";
constexpr const char* kTelegramToken = "123456:telegram-token-abcdef";

// One chat-completions stream that says "ok".
test::HttpResponse OkStream() {
  // The reply text is in the first event, the second carries only the finish reason, and "[DONE]"
  // ends the stream.
  return test::HttpResponse::Sse(
      {test::SseEvent(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"ok"},"finish_reason":null}]})"),
       test::SseEvent(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
       test::SseEvent("[DONE]")});
}

// The handler of a daemon as the run mode builds it, over a temporary HOME holding
// settings.json and a workspace. The catalogue has "openai" (models m1 and m2, served by
// the loopback model service) and "broken" (an unknown kind of provider).
struct RealDaemon {
  test::TempHome home;
  test::TempWorkspace ws;
  // This lock and the list below are declared before the server, so they exist before its callback
  // can run and are destroyed only after the server is gone.
  std::mutex mu;
  std::vector<std::string> models_asked;  // the "model" of every chat request
  // Plays two services. A GET of ".../models" is the key check and accepts exactly one key,
  // answering 401 to the rest; whatever else arrives is taken as a chat request, its model is
  // noted and it gets the "ok" stream. A body without a model is noted as an empty string, so the
  // count still matches the requests.
  test::HttpServer model{[this](const test::HttpRequest& r) {
    if (r.method == "GET" && r.path.ends_with("/models")) {
      return r.Header("authorization") == "Bearer sk-good-key-000000"
                 ? test::HttpResponse::Json(200, R"({"data":[{"id":"m1"}]})")
                 : test::HttpResponse::Json(401, R"({"error":{"message":"bad key"}})");
    }
    auto body = base::json::Parse(r.body);
    std::lock_guard lock(mu);
    models_asked.push_back(body && body->contains("model") ? (*body)["model"].get<std::string>() : "");
    return OkStream();
  }};
  std::unique_ptr<config::Store> store;
  std::shared_ptr<config::ProvidersManager> providers;
  std::shared_ptr<agent::Config> config = std::make_shared<agent::Config>();
  std::shared_ptr<host::StdioHost> host;
  agent::RunModeServices extensions;
  test::FakeMessengers bots;
  // Live-mode events go to every client of the transcript being played, if any.
  std::mutex events_mu;
  // Empty unless a transcript is being played; live_events then drops what it receives. It is read
  // and replaced under events_mu, since events may come from a thread of the controller.
  std::function<void(const RPCMessage&)> broadcast;
  FunctionWriter live_events{[this](const RPCMessage& m) {
    std::lock_guard lock(events_mu);
    if (broadcast) broadcast(m);
  }};
  // The agent factory needs the handler and the handler is built from the factory, so the factory
  // is given this pointer while it is still null and it is filled in straight after the handler
  // exists.
  Handler* self = nullptr;
  std::unique_ptr<Handler> handler;

  // `adjust` runs before anything reads the settings, so the file, the context record and the
  // live-mode configuration all start from the adjusted values. The agent's provider does not:
  // config->Provider is set to openai and m1 below whatever `adjust` did to s.provider.
  explicit RealDaemon(const std::function<void(config::Settings&)>& adjust = {}) {
    config::Settings s = config::DefaultSettings();
    s.provider.provider = "openai";
    s.provider.model = "m1";
    s.provider.api_keys = {{"openai", kFirstKey}};
    s.live_mode.telegram_token = kTelegramToken;
    s.live_mode.telegram_chat_id = 42;
    if (adjust) adjust(s);
    // The product folder has to exist before the store saves settings.json into it.
    EXPECT_TRUE(platform::MakeDirs(home.ProductDir(), 0755));
    store = std::make_unique<config::Store>(home.ProductDir() / "settings.json", s);
    EXPECT_TRUE(store->Save());

    config::ProvidersConfig catalog;
    // The base URL points at the loopback service, so chats and key checks for "openai" never
    // leave the machine.
    config::ProviderConfig openai{.enabled = true, .base_url = model.url() + "/v1"};
    for (const char* id : {"m1", "m2"}) openai.models.push_back({.id = id, .credential_mode = "provider_key"});
    catalog.providers["openai"] = openai;
    catalog.providers["openrouter"] = {.enabled = true, .models = {{.id = "paid/model"}}};
    catalog.providers["broken"] = {.enabled = true, .key = "sk-broken-key-0000000", .models = {{.id = "x1"}}};
    providers = std::make_shared<config::ProvidersManager>(catalog, config::ServiceAddresses{});

    config->Provider = {.Provider = "openai", .APIKey = kFirstKey, .Model = "m1", .BaseURL = model.url() + "/v1"};
    config->EnableCodeIndex = s.context.enable_code_index;
    config->Context = s.context;
    host = std::make_shared<host::StdioHost>(ws.path().string(),
                                             host::StdioHostOptions{.writer = [](std::string_view) {}});
    // One bundle of services serves both sides: Into hands it to the agent's dependencies, and
    // SetExtensions below gives the handler the same Mcp and Workflows, so both work on the same
    // objects.
    extensions = agent::MakeRunModeServices(ws.path(), {.global_dir = home.ProductDir()});
    ControllerAgentOptions opts;
    opts.config = config;
    opts.deps.Host = host;
    opts.deps.Providers = providers;
    opts.deps.GlobalDir = home.ProductDir().string();
    extensions.Into(opts.deps);
    // `opts` is moved away here, so every dependency must have been put in it before this line.
    handler = std::make_unique<Handler>(base::Context::Background(), ControllerAgentFactory(self, std::move(opts)),
                                        config->Provider, providers.get());
    self = handler.get();
    handler->SetSettingsStore(store.get());
    handler->SetWorkspace(ws.path().string());
    handler->SetAgentConfig(config);
    handler->SetHost(host);
    handler->SetExtensions(extensions.Mcp, extensions.Workflows);
    handler->SetLiveMode(livemode::ConfigFromSettings(s.live_mode), &bots);
  }
  // The handler goes first, while the store, the providers, the bots and the event writer it was
  // given plain pointers to are still alive. Doing it here keeps that order even if a member is
  // later declared after the handler.
  ~RealDaemon() { handler.reset(); }

  // Serves one request on its own writer; the envelopes sent.
  std::vector<RPCMessage> Ask(const std::string& type, const std::string& payload, Collect* w = nullptr) {
    // Without `w` the request comes from a connection of its own. Tests that need several requests
    // to count as one connection, such as the pieces of a recording, pass the same `w` each time;
    // it is cleared first, so the result holds only this request's envelopes.
    auto own = std::make_shared<Collect>();
    Collect& out = w ? *w : *own;
    out.Clear();
    handler->HandleMessage(Request(type, payload), out);
    return out.Sent();
  }
  RPCMessage AskOne(const std::string& type, const std::string& payload) {
    // Only the first envelope is kept: for save_settings that is the reply, and the live-mode
    // status sent after it is dropped. If nothing was sent, the default envelope's empty type
    // makes the caller's check of the type fail.
    auto sent = Ask(type, payload);
    return sent.empty() ? RPCMessage{} : sent.front();
  }
  // Reads the file and not the store, so a test sees what was really written. A missing or
  // unparsable file counts as an empty object, and an object that cannot be read as settings gives
  // default-constructed ones.
  config::Settings File() const {
    auto text = platform::ReadFile(home.ProductDir() / "settings.json");
    auto doc = base::json::Parse(text.value_or("{}"));
    return config::SettingsFromJson(doc.value_or(Json::object())).value_or(config::Settings{});
  }
  std::vector<std::string> ModelsAsked() {
    std::lock_guard lock(mu);
    return models_asked;
  }
};

// Plays tests/transcripts/<name>.jsonl against the daemon's hub; live-mode events go to
// every client, as in the daemon.
std::vector<std::string> Play(RealDaemon& d, const std::string& name) {
  // Tests that call Ask without Play leave this off, which is why the live-mode test further down
  // sees isDaemon false.
  d.handler->SetLiveModeDaemon(true);
  d.handler->SetLiveModeEventWriter(&d.live_events);
  return test::PlayClientsTranscriptFile(name, [&](const std::vector<rpc::MemoryTransport*>& ends) {
    testing::ServeClients(*d.handler, d.host, ends, [&](const auto& to_all) {
      // The function that writes to every client exists only once the clients are being served, so
      // it is stored from inside this callback, under the lock live_events takes.
      std::lock_guard lock(d.events_mu);
      d.broadcast = to_all;
    });
    // The transcript's clients are finished with by now; clearing the function makes live_events
    // drop later events instead of writing to them.
    std::lock_guard lock(d.events_mu);
    d.broadcast = nullptr;
  });
}

// ------------------------------------------------------------------ settings

TEST(SettingsRequests, SecretsAreMaskedAndAMaskSentBackKeepsTheSecret) {
  // The edge lies between 10 and 11 characters. Ten or fewer are hidden whole, so a short secret
  // is not mostly shown by its own mask; at eleven the first four and last four appear.
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("0123456789"), "***");
  EXPECT_EQ(MaskSecret("0123456789a"), "0123...789a");

  // The second key is short enough to be masked as "***", a mask that shows nothing of the key,
  // and it must still lead back to the stored secret when the form is saved.
  RealDaemon d([](config::Settings& s) { s.provider.api_keys["short"] = "sk-1"; });
  auto got = d.AskOne("get_settings", "null");
  ASSERT_EQ(got.Type, "settings_loaded") << got.Error;
  Json p = PayloadOf(got);
  // The number of fields is part of the check: adding one to the reply means changing it here.
  EXPECT_EQ(p.size(), 28u);
  EXPECT_EQ(p["apiKeys"], (Json{{"openai", "sk-f...6789"}, {"short", "***"}}));
  EXPECT_EQ(p["telegramToken"], "1234...cdef");
  EXPECT_EQ(p["customInstructions"], p["custom_instructions"]);
  // Searches the raw text of the whole reply, so the key would be noticed in any field, not just
  // in apiKeys.
  EXPECT_FALSE(got.Payload.text.find(kFirstKey) != std::string::npos);

  // The client saves the form it was shown: the masks keep the stored secrets.
  Json back = {{"apiKeys", p["apiKeys"]}, {"telegramToken", p["telegramToken"]}, {"model", "m1"}};
  auto saved = d.Ask("save_settings", base::json::Dump(back));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].Type, "settings_saved") << saved[0].Error;
  // The masked token that came back is recognised as the stored one, so it does not count as a
  // change of bot.
  EXPECT_EQ(PayloadOf(saved[0])["liveModeRestartRequired"], false);
  config::Settings file = d.File();
  EXPECT_EQ(file.provider.api_keys.at("openai"), kFirstKey);
  EXPECT_EQ(file.provider.api_keys.at("short"), "sk-1");
  EXPECT_EQ(file.live_mode.telegram_token, kTelegramToken);
}

TEST(SettingsRequests, Transcript) {
  RealDaemon d;
  EXPECT_EQ(Play(d, "requests_settings"), std::vector<std::string>{});
  EXPECT_EQ(d.File().custom_instructions, "be brief");
  EXPECT_EQ(d.File().provider.api_keys.at("openai"), kFirstKey);
  EXPECT_EQ(d.File().live_mode.telegram_token, kTelegramToken);
}

// Each case saves one payload in a daemon of its own and then looks at the file. `restart` is the
// expected liveModeRestartRequired; it stays false unless the case names it.
TEST(SettingsRequests, MergeIntoSettingsJson) {
  struct Case {
    std::string name, payload;
    std::function<void(const config::Settings&)> check;
    bool restart = false;
  };
  const Case cases[] = {
      {"an empty key removes the entry", R"({"apiKeys":{"openai":""}})",
       [](const config::Settings& s) {
         // Removing the entry also empties the current key, because "openai" is the selected
         // provider.
         EXPECT_FALSE(s.provider.api_keys.contains("openai"));
         EXPECT_EQ(s.provider.api_key, "");
       }},
      {"an empty provider is ignored", R"({"provider":"","model":"m2"})",
       [](const config::Settings& s) {
         // The empty name leaves "openai" selected with its key still current, while the model
         // from the same payload is applied.
         EXPECT_EQ(s.provider.provider, "openai");
         EXPECT_EQ(s.provider.model, "m2");
         EXPECT_EQ(s.provider.api_key, kFirstKey);
       }},
      {"output line limit 0 stores 500", R"({"terminal":{"output_line_limit":0}})",
       [](const config::Settings& s) { EXPECT_EQ(s.terminal.output_line_limit, 500); }},
      {"a given context replaces the whole record", R"({"context":{}})",
       [](const config::Settings& s) {
         // The daemon below starts with checkpoints on, so false here shows that the fields
         // missing from the payload were reset and not merged with the old record.
         EXPECT_FALSE(s.context.enable_checkpoints);
         EXPECT_EQ(s.context.condense_threshold, 0);
       }},
      {"topP wins over top_p", R"({"topP":0.5,"top_p":0.9,"customInstructions":"a","custom_instructions":"b"})",
       [](const config::Settings& s) {
         EXPECT_EQ(s.provider.top_p, 0.5);
         EXPECT_EQ(s.custom_instructions, "a");
       }},
      {"the same Telegram token restarts nothing", std::string(R"({"telegramToken":")") + kTelegramToken + "\"}",
       [](const config::Settings& s) { EXPECT_TRUE(s.live_mode.enabled); }},
      {"a new Whisper model restarts live mode", R"({"whisperModel":"/m/ggml.bin"})",
       [](const config::Settings& s) { EXPECT_EQ(s.live_mode.whisper_model, "/m/ggml.bin"); }, true},
      {"no bot token: live mode off", R"({"telegramToken":""})",
       [](const config::Settings& s) { EXPECT_FALSE(s.live_mode.enabled); }, true},
      {"an empty embedding provider is stored", R"({"embeddingProvider":"","embeddingModel":"e1"})",
       [](const config::Settings& s) {
         // Unlike the chat provider above, an empty name is a real value here and overwrites the
         // old one.
         EXPECT_EQ(s.provider.embedding_provider, "");
         EXPECT_EQ(s.provider.embedding_model, "e1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealDaemon d([](config::Settings& s) { s.context.enable_checkpoints = true; });
    auto sent = d.Ask("save_settings", c.payload);
    // A successful save sends two envelopes, always in this order: the reply and then the
    // live-mode status.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].Type, "settings_saved") << sent[0].Error;
    EXPECT_EQ(PayloadOf(sent[0])["liveModeRestartRequired"], c.restart);
    EXPECT_EQ(sent[1].Type, "live_mode_status");
    // The status is an event and not an answer, so it carries no request id.
    EXPECT_TRUE(sent[1].ID.empty());
    c.check(d.File());
    // The file and the daemon's copy in memory must agree after the merge.
    EXPECT_EQ(d.File(), d.store->Get());
  }
}

// One session lives through the whole test: it chats with m1, the settings change, and the same
// session must use m2 without being created again.
TEST(SettingsRequests, ProviderChangesReachTheNextChat) {
  RealDaemon d;
  ASSERT_EQ(d.AskOne("create_session", R"({"session_id":"s1"})").Type, "session_created");
  auto first = d.Ask("chat_message", R"({"content":"hi","session_id":"s1"})");
  ASSERT_EQ(first.back().Type, "response") << first.back().Error;
  auto saved = d.Ask("save_settings", R"({"model":"m2"})");
  ASSERT_EQ(saved[0].Type, "settings_saved") << saved[0].Error;
  EXPECT_EQ(d.config->Provider.Model, "m2");
  // A chat may make more than one model request, so the count marks where the second chat begins
  // and each request from there on is checked.
  const size_t before = d.ModelsAsked().size();
  auto second = d.Ask("chat_message", R"({"content":"again","session_id":"s1"})");
  ASSERT_EQ(second.back().Type, "response") << second.back().Error;
  auto asked = d.ModelsAsked();
  ASSERT_GT(asked.size(), before);
  EXPECT_EQ(asked.front(), "m1");
  for (size_t i = before; i < asked.size(); ++i) EXPECT_EQ(asked[i], "m2");

  // A provider that cannot be built: the failure, the file merged all the same.
  auto bad = d.AskOne("save_settings", R"({"provider":"broken","model":"x1"})");
  // A failure has an empty type and only an error. The order matters: the settings are merged into
  // the file first and the provider is built afterwards, so the file names "broken" although the
  // running agent could not switch to it.
  EXPECT_EQ(bad.Type, "");
  EXPECT_TRUE(bad.Error.starts_with("Failed to hot-swap provider: ")) << bad.Error;
  EXPECT_EQ(d.File().provider.provider, "broken");
}

// The settings reach the agent's configuration and the host's command output limit
// the same way when the agent is made and after a save: a limit past what an int holds
// is the largest int (never cut to its low bits), one below 1 is 500, and a maximum
// of output tokens below 1 leaves the configuration's own.
TEST(SettingsRequests, LimitsAreTheSameAtStartAndAfterASave) {
  // The case 4294967306 is 2^32 + 10. Cut to 32 bits it would read as a limit of 10 lines; the
  // expected result is the largest int instead. The token maximum is kept as a 64-bit number, so
  // the same value passes through it unchanged.
  constexpr int kMaxInt = std::numeric_limits<int>::max();
  struct Case {
    const char* name;
    int64_t lines;
    int64_t max_tokens;
    // The line limit becomes an int in the host, while the token maximum stays 64 bits wide, hence
    // the two types.
    int want_lines;
    int64_t want_max_tokens;
  };
  const Case cases[] = {
      {"as given", 5, 8192, 5, 8192},
      {"the least", 1, 1, 1, 1},
      {"the largest int", kMaxInt, 100000, kMaxInt, 100000},
      {"past an int, whose low bits read 10", 4294967306, 4294967306, kMaxInt, 4294967306},
      {"the largest number", std::numeric_limits<int64_t>::max(), 4096, kMaxInt, 4096},
      {"zero", 0, 0, 500, 2048},
      {"below zero", -3, -1, 500, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("at start");
      RealDaemon d([&](config::Settings& s) {
        s.terminal.output_line_limit = c.lines;
        s.provider.max_tokens = c.max_tokens;
      });
      // Set before the session is created, because that is when the agent is made and the settings
      // are applied. For the cases 0 and -1 the 2048 must survive; for the others it must be
      // replaced.
      d.config->MaxTokens = 2048;
      ASSERT_EQ(d.AskOne("create_session", R"({"session_id":"s1"})").Type, "session_created");
      EXPECT_EQ(d.host->Orchestrator()->OutputLineLimit(), c.want_lines);
      EXPECT_EQ(d.config->MaxTokens, c.want_max_tokens);
    }
    {
      SCOPED_TRACE("after a save");
      RealDaemon d;
      ASSERT_EQ(d.AskOne("create_session", R"({"session_id":"s1"})").Type, "session_created");
      // Here the order is the other way round: creating the session has already applied the
      // default settings to the configuration, so 2048 is put in afterwards and only the save can
      // change it.
      d.config->MaxTokens = 2048;
      // Doubled braces are literal ones to fmt. The first case gives
      // {"terminal":{"output_line_limit":5},"maxTokens":8192}.
      auto sent = d.Ask("save_settings", fmt::format(R"({{"terminal":{{"output_line_limit":{}}},"maxTokens":{}}})",
                                                     c.lines, c.max_tokens));
      ASSERT_EQ(sent[0].Type, "settings_saved") << sent[0].Error;
      EXPECT_EQ(d.host->Orchestrator()->OutputLineLimit(), c.want_lines);
      EXPECT_EQ(d.config->MaxTokens, c.want_max_tokens);
    }
  }
}

// The running agent reads the saved approval switches through its safety port, both
// ways, while the daemon runs.
TEST(SettingsRequests, AutoApprovalReachesTheRunningAgent) {
  RealDaemon d;
  ASSERT_EQ(d.AskOne("create_session", R"({"session_id":"s1"})").Type, "session_created");
  auto agent = d.handler->CurrentAgent();
  ASSERT_NE(agent, nullptr);
  // The ports are taken once, before any save. Reading the switch through this same copy later
  // shows that the agent already running sees the change, not a new agent made by the save.
  const agent::Ports ports = agent->Ports();
  ASSERT_NE(ports.chat, nullptr);
  ASSERT_NE(ports.safety, nullptr);
  ASSERT_NE(ports.indexes, nullptr);
  ASSERT_NE(ports.skills, nullptr);
  EXPECT_EQ(ports.workspace, d.ws.path().string());
  // Both values are worked out before the loop starts: first the opposite of the present state,
  // then the present state. Each save is therefore a real change, whichever way the default
  // stands.
  for (bool enabled : {!ports.safety->AutoApprovalEnabled(), ports.safety->AutoApprovalEnabled()}) {
    SCOPED_TRACE(enabled);
    const std::string payload = std::string(R"({"auto_approval":{"enabled":)") + (enabled ? "true" : "false") + "}}";
    auto sent = d.Ask("save_settings", payload);
    ASSERT_EQ(sent[0].Type, "settings_saved") << sent[0].Error;
    EXPECT_EQ(ports.safety->AutoApprovalEnabled(), enabled);
    EXPECT_EQ(d.File().auto_approval.enabled, enabled);
  }
}

TEST(SettingsRequests, AFileThatCannotBeWrittenFailsTheSave) {
  RealDaemon d;
  // A folder where settings.json belongs: no file can be put there.
  fs::remove(d.store->Path());
  // Creating the child makes settings.json itself a folder, and one that is not empty, so it
  // cannot simply be removed or replaced by a file.
  fs::create_directories(d.store->Path() / "taken");
  auto sent = d.Ask("save_settings", R"({"model":"m2"})");
  // The failure is the only envelope: no live-mode status follows it, as it would after a save
  // that worked.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "");
  EXPECT_FALSE(sent[0].Error.empty());
  EXPECT_EQ(d.store->Get().provider.model, "m2");  // the daemon holds it
  EXPECT_EQ(d.config->Provider.Model, "m2");
}

TEST(SettingsRequests, ModelsKeysAndTheAccountToken) {
  RealDaemon d;
  test::HttpServer openrouter([](const test::HttpRequest&) { return test::HttpResponse::Json(200, R"({"data":[]})"); });
  platform::env::ScopedEnv url("OPENROUTER_MODELS_URL", openrouter.url() + "/api/v1/models");
  {
    // Set for this block only. With the sync off, get_models answers from what it has and the
    // service is not contacted.
    platform::env::ScopedEnv off("QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC", "1");
    auto got = d.AskOne("get_models", "{}");
    ASSERT_EQ(got.Type, "response") << got.Error;
    EXPECT_TRUE(PayloadOf(got)["providers"].is_array());
    EXPECT_EQ(openrouter.RequestCount(), 0u);
  }
  // An empty value leaves the sync on, and setting it here also covers up whatever the environment
  // of the test run holds.
  platform::env::ScopedEnv on("QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC", "");
  d.AskOne("get_models", "{}");
  d.AskOne("get_models", "{}");
  // The two requests above cost one fetch: the second is answered from the result of the first.
  // Only "force" below fetches again, which makes it two.
  EXPECT_EQ(openrouter.RequestCount(), 1u);
  d.AskOne("get_models", R"({"force":true})");
  EXPECT_EQ(openrouter.RequestCount(), 2u);

  // The good key is the one the loopback service accepts at /models, so the answers come from a
  // real request made with the key being checked and not from its shape.
  for (auto [key, ok] : {std::pair{"sk-good-key-000000", true}, {"sk-bad-key-0000000", false}}) {
    auto v = d.AskOne("validate_provider_key", base::json::Dump(Json{{"providerId", "openai"}, {"apiKey", key}}));
    ASSERT_EQ(v.Type, "provider_key_validation") << v.Error;
    EXPECT_EQ(PayloadOf(v)["ok"], ok) << key;
  }

  // The account token belongs in the environment and the providers only. The bytes of the file are
  // kept to show at the end that none of these requests touched it.
  const std::string before = platform::ReadFile(d.store->Path()).value();
  // The request below changes the environment of the whole process; this scope puts the variable
  // back, so other tests do not inherit "vt-1".
  platform::env::ScopedEnv token("ZIDIRO_ACCESS_TOKEN", std::nullopt);
  auto set = d.AskOne("set_vorn_access_token", R"({"access_token":"vt-1"})");
  EXPECT_EQ(set.Type, "response");
  EXPECT_EQ(platform::env::Get("ZIDIRO_ACCESS_TOKEN"), "vt-1");
  EXPECT_EQ(d.providers->GetAPIKey("vorn"), "vt-1");
  auto bad = d.AskOne("set_vorn_access_token", "[1]");
  EXPECT_TRUE(bad.Error.starts_with("Invalid payload: ")) << bad.Error;
  d.AskOne("set_vorn_access_token", R"({"access_token":""})");
  EXPECT_EQ(platform::env::Get("ZIDIRO_ACCESS_TOKEN"), "");
  EXPECT_EQ(platform::ReadFile(d.store->Path()).value(), before);
}

}  // namespace
}  // namespace quorvane::server

namespace quorvane::server {
namespace {

// ------------------------------------------------------------------ permissions, checkpoints, indexes

TEST(SafetyRequests, PermissionTranscript) {
  RealDaemon d;
  EXPECT_EQ(Play(d, "requests_permissions"), std::vector<std::string>{});
  auto text = platform::ReadFile(d.home.ProductDir() / "permissions.json");
  ASSERT_TRUE(text) << text.error().message();
  auto doc = base::json::Parse(*text).value();
  const Json& rules = doc["rules"];
  // The size is asserted before rules[0] is read, as indexing a constant array past its end is
  // undefined.
  ASSERT_EQ(rules.size(), 1u) << *text;
  EXPECT_EQ(rules[0]["tool"], "read_file");
  EXPECT_EQ(rules[0]["project"], "/elsewhere");
}

TEST(SafetyRequests, ProjectRulesNameTheWorkspace) {
  RealDaemon d;
  // The payload gives neither a scope nor a project: the rule becomes a project rule for the
  // daemon's own workspace.
  ASSERT_EQ(d.AskOne("add_permission_rule", R"({"tool":"read_file","action":"allow"})").Type, "response");
  auto got = PayloadOf(d.AskOne("get_permissions", ""));
  ASSERT_EQ(got["rules"].size(), 1u);
  EXPECT_EQ(got["rules"][0]["project"], d.ws.path().string());
  EXPECT_EQ(got["rules"][0]["scope"], "project");
}

TEST(SafetyRequests, CheckpointsOnRealGit) {
  RealDaemon d;
  // Written before the first request, because listing the checkpoints is what sets up the
  // repository and takes the base snapshot. The base therefore holds "one", the text a full
  // restore brings back.
  d.ws.Write("a.txt", "one\n");
  auto list = d.AskOne("checkpoint_list", "");
  ASSERT_EQ(list.Type, "checkpoint_list") << list.Error;
  Json p = PayloadOf(list);
  // The base snapshot has a hash of its own but does not count as a checkpoint, so the list starts
  // empty.
  EXPECT_EQ(p["checkpoints"], Json::array());
  const std::string base = p["base_hash"].get<std::string>();
  ASSERT_FALSE(base.empty());
  // The repository lies in the checkpoints folder under a hash of the workspace's path, and not in
  // the workspace itself.
  EXPECT_TRUE(fs::exists(paths::GetCheckpointsDir() / "tasks" / paths::GetWorkspaceHash(d.ws.path()) /
                         "checkpoints" / ".git"));

  // Asks the daemon anew at each call, so it counts what is listed at that moment.
  auto count = [&] { return PayloadOf(d.AskOne("checkpoint_list", ""))["checkpoints"].size(); };
  struct Case {
    std::string name, payload;
    bool safety;  // a safety checkpoint is taken (and listed)
    std::string content_after;
  };
  const Case cases[] = {
      {"only a hash: full, with a safety checkpoint", R"({"hash":"BASE"})", true, "one\n"},
      {"full without the flag still saves one", R"({"checkpoint_hash":"BASE","mode":"full","create_safety_checkpoint":false})", true, "one\n"},
      {"patch_only without the flag saves none", R"({"checkpoint_hash":"BASE","mode":"patch_only","create_safety_checkpoint":false})", false, "two\n"},
  };
  // The list holds each snapshot once: two safety checkpoints of the same files on the
  // same base within one second are one commit.
  std::set<std::string> safeties;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from changed content again. After a full restore the file reads "one", so
    // without this the next case would have nothing to restore.
    d.ws.Write("a.txt", "two\n");
    std::string payload = c.payload;
    // The cases are written before the hash is known; "BASE" stands in for it, and the 4 is that
    // word's length.
    payload.replace(payload.find("BASE"), 4, base);
    auto r = d.AskOne("checkpoint_restore", payload);
    ASSERT_EQ(r.Type, "checkpoint_restore_result") << r.Error;
    const std::string safety = PayloadOf(r).value("safety_checkpoint_hash", "");
    EXPECT_EQ(!safety.empty(), c.safety);
    if (!safety.empty()) safeties.insert(safety);
    // The third case returns no hash and adds nothing to the set, so the length of the list must
    // stay as it was.
    EXPECT_EQ(count(), safeties.size());
    EXPECT_EQ(platform::ReadFile(d.ws.path() / "a.txt").value(), c.content_after);
  }

  auto bad_mode = d.AskOne("checkpoint_restore", base::json::Dump(Json{{"hash", base}, {"mode", "sideways"}}));
  EXPECT_EQ(bad_mode.Error, "unsupported checkpoint restore mode: sideways");
  // checkpoint_hash wins over hash; neither is the service's own failure.
  auto preview = d.AskOne("checkpoint_preview_restore",
                          base::json::Dump(Json{{"hash", "0000000"}, {"checkpoint_hash", base}}));
  // The hash "0000000" names no snapshot here, so a successful preview means that checkpoint_hash
  // was the one used.
  EXPECT_EQ(preview.Type, "checkpoint_restore_preview") << preview.Error;
  EXPECT_EQ(d.AskOne("checkpoint_preview_restore", "{}").Error, "checkpoint hash is required");
  auto patch = d.AskOne("checkpoint_create_patch", base::json::Dump(Json{{"hash", base}}));
  ASSERT_EQ(patch.Type, "checkpoint_patch") << patch.Error;
  // The reply holds the path of the patch and not its text; the file must already be there when
  // the reply arrives.
  EXPECT_TRUE(fs::exists(PayloadOf(patch)["patch_path"].get<std::string>()));
}

// Both switches are set alike, so each reply must show both on or both off; reindex_project
// answers "started" even with both off.
TEST(SafetyRequests, IndexFlagsAndStatus) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    RealDaemon d([on](config::Settings& s) {
      s.context.enable_code_index = on;
      s.context.workspace_index_enabled = on;
    });
    auto r = d.AskOne("reindex_project", "");
    ASSERT_EQ(r.Type, "response") << r.Error;
    EXPECT_EQ(PayloadOf(r), (Json{{"semantic", on}, {"status", "started"}, {"workspace", on}}));
    auto st = d.AskOne("get_index_status", "");
    ASSERT_EQ(st.Type, "response") << st.Error;
    Json p = PayloadOf(st);
    std::vector<std::string> keys;
    // The keys come out in alphabetical order, and the expected list is written that way. It is
    // complete: a new field in the status has to be added to it.
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "error", "is_indexing", "last_indexed_at",
                                              "provider_configured", "semantic_enabled", "store_path", "total_docs",
                                              "workspace", "workspace_enabled"}));
    EXPECT_EQ(p["semantic_enabled"], on);
    // The index is kept in the product folder under the workspace's hash, so two workspaces do not
    // share one and nothing is written into the project.
    EXPECT_EQ(p["store_path"],
              (d.home.ProductDir() / "index" / paths::GetWorkspaceHash(d.ws.path()) / "index.vdb").string());
    EXPECT_TRUE(p["workspace"].is_object());
  }
}

}  // namespace
}  // namespace quorvane::server

namespace quorvane::server {
namespace {

// ------------------------------------------------------------------ live mode

TEST(LiveModeRequests, Transcript) {
  // The fixture's bot token is taken out, so the transcript starts with no Telegram bot
  // configured.
  RealDaemon d([](config::Settings& s) { s.live_mode.telegram_token.clear(); });
  EXPECT_EQ(Play(d, "requests_live_mode"), std::vector<std::string>{});
  EXPECT_TRUE(d.File().live_mode.allow_remote_session_start);
}

// Waits up to 10 s for `done`.
bool Eventually(const std::function<bool()>& done) {
  // At most 1000 pauses of 10 ms. The condition is asked once more after the loop, so one that
  // came true during the last pause still counts; `done` is called many times and must therefore
  // change nothing.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(LiveModeRequests, ATokenChangeRecreatesTheController) {
  RealDaemon d;
  d.handler->SetLiveModeEventWriter(&d.live_events);
  auto on = d.AskOne("set_live_mode", R"({"enabled":true})");
  ASSERT_EQ(on.Type, "live_mode_status") << on.Error;
  EXPECT_EQ(PayloadOf(on)["enabled"], true);
  // This copy keeps the first bot within reach after bots.telegram is cleared, so the test can
  // watch it stop polling.
  auto old_bot = d.bots.telegram;
  ASSERT_TRUE(old_bot);
  // Polling starts and stops on another thread, some time after the reply, so it has to be waited
  // for.
  EXPECT_TRUE(Eventually([&] { return old_bot->Polling(); }));

  d.bots.telegram = nullptr;  // the next controller gets a bot of its own
  auto saved = d.Ask("save_settings", R"({"telegramToken":"999999:new-telegram-token"})");
  ASSERT_EQ(saved.size(), 2u);
  ASSERT_EQ(saved[0].Type, "settings_saved") << saved[0].Error;
  // Reports that a restart was needed; by the time the reply arrives the replacement has already
  // been made, which the checks below confirm.
  EXPECT_EQ(PayloadOf(saved[0])["liveModeRestartRequired"], true);
  EXPECT_TRUE(Eventually([&] { return !old_bot->Polling(); }));  // the old one was disabled
  ASSERT_TRUE(d.bots.telegram);
  EXPECT_EQ(d.bots.telegram->Config().Token, "999999:new-telegram-token");
  EXPECT_TRUE(Eventually([&] { return d.bots.telegram->Polling(); }));  // the new one enabled again
  EXPECT_EQ(PayloadOf(saved[1])["enabled"], true);

  // Disabled first, a change leaves the new controller started but off.
  ASSERT_EQ(d.AskOne("set_live_mode", R"({"enabled":false})").Type, "live_mode_status");
  d.bots.telegram = nullptr;
  saved = d.Ask("save_settings", R"({"telegramToken":"999999:third-telegram-token"})");
  ASSERT_EQ(saved[0].Type, "settings_saved") << saved[0].Error;
  // The new controller takes over the state of the old one: enabled above, off here.
  EXPECT_EQ(PayloadOf(saved[1])["enabled"], false);
  // No token at all: no controller; the status comes from the settings.
  saved = d.Ask("save_settings", R"({"telegramToken":""})");
  ASSERT_EQ(saved[0].Type, "settings_saved") << saved[0].Error;
  // The fixture's chat id 42 is enough for "configured" even though the token is gone.
  EXPECT_EQ(PayloadOf(saved[1])["channels"]["telegram"]["configured"], true);  // the chat id
  EXPECT_EQ(PayloadOf(saved[1])["isDaemon"], false);
}

TEST(LiveModeRequests, ABotThatCannotBeMadeIsReportedInTheStatus) {
  RealDaemon d;
  // Set before live mode is enabled, since that is when the bot is made.
  d.bots.telegram_error = "unauthorized";
  auto on = d.AskOne("set_live_mode", R"({"enabled":true})");
  ASSERT_EQ(on.Type, "live_mode_status");
  // The failure comes as an ordinary status with an error text and not as an error envelope, and
  // live mode stays off.
  EXPECT_EQ(PayloadOf(on), (Json{{"enabled", false}, {"error", "failed to create telegram bot: unauthorized"}}));
  EXPECT_EQ(PayloadOf(d.AskOne("get_live_mode_status", ""))["enabled"], false);
}

}  // namespace
}  // namespace quorvane::server

namespace quorvane::server {
namespace {

// ------------------------------------------------------------------ extensions

TEST(SkillSettings, MatchingRecordingAndForgetting) {
  using E = config::SkillConfigEntry;
  // A request names a skill by name, by path or by both. Where the entry and the request both have
  // a path, only the paths count, cleaned and compared with case; otherwise the names are compared
  // without case.
  struct Case {
    std::string name;
    std::vector<E> entries;
    std::string req_name, req_path;
    bool enabled;
    std::vector<E> want;
  };
  // A match is changed in place and a request that matches nothing adds an entry. Disabling sets
  // the visibility to "off"; enabling turns "off" into "on" but leaves a special one such as
  // "user-invocable-only" alone. A matched path is stored in its cleaned form, so
  // "skills/./x//SKILL.md" becomes "skills/x/SKILL.md".
  const Case cases[] = {
      {"a name differing in case matches and keeps a special visibility",
       {{.name = "Review", .visibility = "user-invocable-only"}}, "review", "", true,
       {{.name = "Review", .enabled = true, .visibility = "user-invocable-only"}}},
      {"disabling turns it off", {{.name = "Review", .visibility = "user-invocable-only"}}, "review", "", false,
       {{.name = "Review", .enabled = false, .visibility = "off"}}},
      {"enabling turns off into on", {{.name = "review", .enabled = false, .visibility = "off"}}, "review", "", true,
       {{.name = "review", .enabled = true, .visibility = "on"}}},
      {"a path matches after cleaning", {{.name = "a", .content_path = "skills/./x//SKILL.md"}}, "", "skills/x/SKILL.md",
       false, {{.name = "a", .content_path = "skills/x/SKILL.md", .enabled = false, .visibility = "off"}}},
      {"a path differing in case does not match", {{.name = "a", .content_path = "Skills/x/SKILL.md"}}, "",
       "skills/x/SKILL.md", true,
       {{.name = "a", .content_path = "Skills/x/SKILL.md"},
        {.content_path = "skills/x/SKILL.md", .enabled = true, .visibility = "on"}}},
      {"with paths on both sides the name is not looked at", {{.name = "a", .content_path = "p/one"}}, "a", "p/two",
       true,
       {{.name = "a", .content_path = "p/one"}, {.name = "a", .content_path = "p/two", .enabled = true, .visibility = "on"}}},
      {"only the first match changes", {{.name = "a"}, {.name = "A"}}, "a", "", false,
       {{.name = "a", .enabled = false, .visibility = "off"}, {.name = "A"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = c.entries;
    // Works on the vector it is given, hence the copy of the constant case above.
    RecordSkillEnabled(entries, c.req_name, c.req_path, c.enabled);
    EXPECT_EQ(entries, c.want);
  }
  std::vector<E> all = {{.name = "a"}, {.name = "b"}, {.name = "A", .content_path = ""}};
  // Forgetting removes all the matches, where recording changes only the first: "a" and "A" both
  // go and "b" remains.
  ForgetSkill(all, "a", "");
  EXPECT_EQ(all, (std::vector<E>{{.name = "b"}}));
  auto overrides = SkillOverrides({{.name = "  "}, {.name = " x ", .enabled = true, .visibility = " on "}});
  // The entry whose name is blank is dropped, and the other has the spaces cut from its name and
  // its visibility.
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0].name, "x");
  EXPECT_EQ(overrides[0].visibility, "on");
}

TEST(ExtensionRequests, Transcript) {
  test::HttpServer registry([](const test::HttpRequest&) {
    return test::HttpResponse::Json(200, R"({"servers":[{"id":"fs","name":"Files","command":"npx"}]})");
  });
  // In place before the daemon is built and until the transcript ends, so the registry is fetched
  // from the loopback service.
  platform::env::ScopedEnv url("QUORVANE_MCP_REGISTRY_URL", registry.url() + "/registry.json");
  RealDaemon d;
  EXPECT_EQ(Play(d, "requests_extensions"), std::vector<std::string>{});
  // However often the transcript asks for the registry, it is fetched once.
  EXPECT_EQ(registry.RequestCount(), 1u);
  EXPECT_FALSE(fs::exists(d.ws.path() / ".quorvane" / "skills"));
}

// `enabled` is written only when the skill is found, so the caller must check the result before
// trusting it.
bool Listed(const Json& reply, const std::string& name, bool* enabled = nullptr) {
  for (const auto& s : reply["skills"]) {
    if (s["name"] == name) {
      if (enabled) *enabled = s["enabled"].get<bool>();
      return true;
    }
  }
  return false;
}

TEST(ExtensionRequests, ProjectSkillsAndTheirSettings) {
  RealDaemon d;
  auto made = d.AskOne("create_project_skill", R"({"name":"my-skill","description":"does things"})");
  ASSERT_EQ(made.Type, "response") << made.Error;
  const fs::path file = d.ws.path() / ".quorvane" / "skills" / "my-skill" / "SKILL.md";
  EXPECT_EQ(PayloadOf(made)["path"], file.string());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(Listed(PayloadOf(made), "my-skill"));
  // Creating a skill a second time is refused, so an existing SKILL.md is not overwritten.
  EXPECT_EQ(d.AskOne("create_project_skill", R"({"name":"my-skill"})").Error,
            "project skill already exists: my-skill");

  // The upper-case name finds the skill "my-skill". There was no settings entry to change, so one
  // is added with the name as the request spelled it.
  auto off = d.AskOne("set_skill_enabled", R"({"name":"MY-SKILL","enabled":false})");
  ASSERT_EQ(off.Type, "response") << off.Error;
  // Starts as the opposite of what is expected, so false can only have come from the reply.
  bool enabled = true;
  EXPECT_TRUE(Listed(PayloadOf(off), "my-skill", &enabled));
  EXPECT_FALSE(enabled);
  auto entries = d.File().skills.config;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "MY-SKILL");
  EXPECT_EQ(entries[0].enabled, false);
  EXPECT_EQ(entries[0].visibility, "off");
  // The stored state is applied again whenever skills are listed or reloaded.
  ASSERT_EQ(d.AskOne("rescan_skills", "").Type, "response");
  EXPECT_TRUE(Listed(PayloadOf(d.AskOne("get_skills", "")), "my-skill", &enabled));
  EXPECT_FALSE(enabled);
  EXPECT_EQ(d.AskOne("set_skill_enabled", R"({"name":"ghost","enabled":true})").Error, "skill not found: ghost");

  auto gone = d.AskOne("delete_project_skill", R"({"name":"my-skill"})");
  ASSERT_EQ(gone.Type, "response") << gone.Error;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(Listed(PayloadOf(gone), "my-skill"));
  // Deleting the skill also forgets its entry, although that was stored as "MY-SKILL": the names
  // are compared without case here too.
  EXPECT_TRUE(d.File().skills.config.empty());
  auto doc = base::json::Parse(platform::ReadFile(d.store->Path()).value()).value();
  // Looks at the raw file, since File() gives an empty list both for a missing "config" and for an
  // empty one. The key must be missing or null; an empty array would fail.
  EXPECT_FALSE(doc.contains("skills") && doc["skills"].contains("config") && !doc["skills"]["config"].is_null());
}

TEST(ExtensionRequests, MarketplaceInstallReachesTheSkillsAndProbeRunsTheServer) {
  RealDaemon d;
  auto installed = d.AskOne("install_marketplace_item", R"({"id":"project-review","type":"skill","scope":"project"})");
  ASSERT_EQ(installed.Type, "response") << installed.Error;
  EXPECT_EQ(PayloadOf(installed)["success"], true);
  EXPECT_TRUE(fs::exists(d.ws.path() / ".quorvane" / "skills" / "project-review" / "SKILL.md"));
  // No rescan is asked for: the installation itself makes the skill appear in the list, and the
  // removal below makes it disappear.
  EXPECT_TRUE(Listed(PayloadOf(d.AskOne("get_skills", "")), "project-review"));
  auto meta = PayloadOf(d.AskOne("get_marketplace_installed_metadata", ""));
  EXPECT_TRUE(meta.contains("project") && meta.contains("global")) << meta.dump();
  auto catalog = d.AskOne("get_marketplace_catalog", "");
  ASSERT_EQ(catalog.Type, "response");
  EXPECT_EQ(PayloadOf(catalog)["source"], "bundled");

  auto removed = d.AskOne("remove_marketplace_item", R"({"id":"project-review","type":"skill","scope":"project"})");
  ASSERT_EQ(removed.Type, "response") << removed.Error;
  EXPECT_FALSE(fs::exists(d.ws.path() / ".quorvane" / "skills" / "project-review"));
  EXPECT_FALSE(Listed(PayloadOf(d.AskOne("get_skills", "")), "project-review"));

  // QV_MCP_FIXTURE comes from the build and names a program that speaks MCP; the probe starts it
  // and asks for its tools. The request gives no name, so the reply calls the server "probe".
  auto probe = d.AskOne("probe_mcp_server", base::json::Dump(Json{{"command", QV_MCP_FIXTURE}}));
  ASSERT_EQ(probe.Type, "response") << probe.Error;
  Json p = PayloadOf(probe);
  EXPECT_EQ(p["name"], "probe");
  bool echo = false;
  for (const auto& t : p["tools"]) echo = echo || t["name"] == "echo";
  EXPECT_TRUE(echo) << p.dump();
}

}  // namespace
}  // namespace quorvane::server

namespace quorvane::server {
namespace {

// ------------------------------------------------------------------ audio

TEST(AudioRequests, Transcript) {
  RealDaemon d;
  EXPECT_EQ(Play(d, "requests_audio"), std::vector<std::string>{});
}

// Stand-ins for ffmpeg and whisper first on the search path: each records its
// arguments; ffmpeg also keeps a copy of its input and the input's mode.
class AudioStubs {
 public:
  // The stubs' folder goes in front of the old PATH, so "ffmpeg" is found here first and other
  // programs are still found where they were.
  AudioStubs() : path_("PATH", bin_.path().string() + ":" + platform::env::Get("PATH")) {
    // Relies on the order of the arguments: after "-y -i" the third is the input, and the last is
    // the output. The input is copied because the daemon deletes it afterwards, and the output
    // gets a few bytes so that there is a file for the next step.
    Program("ffmpeg", "in=\"$3\"; last=\"\"; for a in \"$@\"; do last=\"$a\"; done\n"
                      "cp \"$in\" \"" + (bin_.path() / "input.copy").string() + "\"\n"
                      "stat -c %a \"$in\" > \"" + (bin_.path() / "input.mode").string() + "\"\n"
                      "printf 'RIFF' > \"$last\"");
  }
  // The script first sets PATH to the system folders, so the tools it calls are not looked up
  // among the stubs. It writes one argument per line to "<name>.args", replacing the list of the
  // run before, and then runs `body`.
  void Program(const std::string& name, const std::string& body) {
    auto p = bin_.Write(name, "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                  (bin_.path() / (name + ".args")).string() + "\"\n" + body + "\n");
    ASSERT_TRUE(platform::Chmod(p, 0755));
  }
  std::string Read(const std::string& rel) const { return bin_.Read(rel); }
  // Gives the path whether or not a program is there; the case of the missing program depends on
  // that.
  fs::path Whisper() const { return bin_.path() / "whisper"; }

 private:
  // Must be declared before path_: the folder has to exist when PATH is built from it, and PATH is
  // put back before the folder is removed.
  test::TempDir bin_{"qv-audio-bin"};
  platform::env::ScopedEnv path_;
};

std::string Chunk(std::string_view bytes) {
  // Audio travels as Base64 inside the JSON, so zero bytes and other binary data arrive unchanged.
  return base::json::Dump(Json{{"data", base::Base64Encode(bytes)}});
}

// Files of the recording left in the product's tmp folder.
size_t LeftOver(const fs::path& tmp) {
  size_t n = 0;
  std::error_code ec;
  // With the error code, a tmp folder that does not exist gives an empty range, so the count is 0
  // and nothing is thrown.
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    n += e.path().filename().string().starts_with("quorvane-webview-audio-");
  }
  return n;
}

TEST(AudioRequests, TheRecordingReachesWhisperAndNothingIsLeft) {
  AudioStubs stubs;
  RealDaemon d([&](config::Settings& s) {
    s.live_mode.whisper_binary = stubs.Whisper().string();
    s.live_mode.whisper_model = "/models/ggml-base.bin";
  });
  Collect w;
  // Asks on `w`, the connection that sent the pieces, as the recording belongs to the connection.
  // It checks with EXPECT because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  auto stop = [&] {
    auto sent = d.Ask("audio_stop", "", &w);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, "audio_transcription_result");
    return PayloadOf(sent[0]);
  };
  struct Case {
    std::string name, whisper;  // whisper: the stand-in's body; empty: no program there
    // Null where the error text depends on the system; those cases check the phase and whether a
    // retry is offered.
    Json want;
  };
  // In the first case the log line goes, the spaces around each line and the empty line go, and
  // the rest is joined with single spaces: "Hello there. How are you?".
  const Case cases[] = {
      {"text, cleaned", "echo 'whisper_init: loading'\necho '  Hello there.  '\necho\necho 'How are you?'",
       Json{{"ok", true}, {"text", "Hello there. How are you?"}}},
      {"silence", "echo 'whisper_init: loading'",
       Json{{"ok", false}, {"error", "No speech was detected."}, {"phase", "transcription"}, {"retryable", true}}},
      {"a failing run may pass next time", "echo 'out of memory' >&2\nexit 3", Json()},
      {"a missing program is setup", "", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the program of the case before, so a case with an empty body really runs without
    // one.
    fs::remove(stubs.Whisper());
    if (!c.whisper.empty()) stubs.Program("whisper", c.whisper);
    d.Ask("audio_start", "", &w);
    d.Ask("audio_chunk", Chunk("webm-"), &w);
    // The length is given because the piece starts with a zero byte, at which a plain C string
    // would end.
    d.Ask("audio_chunk", Chunk(std::string("\0bytes", 6)), &w);
    Json got = stop();
    if (!c.want.is_null()) {
      EXPECT_EQ(got, c.want);
    } else if (c.whisper.empty()) {
      // A missing program is not offered for a retry, as the same request would fail again until
      // the setup changes.
      EXPECT_EQ(got["phase"], "setup");
      EXPECT_FALSE(got.contains("retryable"));
      EXPECT_NE(got["error"].get<std::string>().find("whisper transcription failed: "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got["phase"], "transcription");
      EXPECT_EQ(got["retryable"], true);
    }
    // Both pieces in the order sent, 5 + 6 = 11 bytes, with the zero byte kept.
    EXPECT_EQ(stubs.Read("input.copy"), std::string("webm-\0bytes", 11));
    // Only the owner may read the recording while it lies on disk.
    EXPECT_EQ(stubs.Read("input.mode"), "600\n");
    // Checked for each case, so the files must go after a failure as well as after a success.
    EXPECT_EQ(LeftOver(d.home.ProductDir() / "tmp"), 0u);
  }
  const std::string ffmpeg = stubs.Read("ffmpeg.args");
  const std::string tmp = (d.home.ProductDir() / "tmp").string();
  EXPECT_TRUE(ffmpeg.starts_with("-y\n-i\n" + tmp + "/quorvane-webview-audio-")) << ffmpeg;
  // The sound is converted to 16 kHz, one channel, 16-bit PCM. The input and the output both lie
  // in the product's tmp folder and share the prefix LeftOver counts.
  EXPECT_TRUE(ffmpeg.find(".webm\n-ar\n16000\n-ac\n1\n-c:a\npcm_s16le\n" + tmp + "/quorvane-webview-audio-") !=
              std::string::npos)
      << ffmpeg;

  // Changing the program in the settings drops the transcriber: the next stop uses the new one.
  AudioStubs other;
  // Constructing `other` has also put its own ffmpeg in front of the first one on PATH, so from
  // here on `stubs` records nothing more.
  other.Program("whisper", "echo 'second'");
  ASSERT_EQ(d.AskOne("save_settings", base::json::Dump(Json{{"whisperBinary", other.Whisper().string()}})).Type,
            "settings_saved");
  // No audio_start came before it: a piece on its own begins a recording.
  d.Ask("audio_chunk", Chunk("x"), &w);
  EXPECT_EQ(stop(), (Json{{"ok", true}, {"text", "second"}}));

  // A client that leaves stops the whisper run it waits for.
  other.Program("whisper", "touch \"$0.started\"\nexec sleep 600");
  d.Ask("audio_chunk", Chunk("x"), &w);
  Json left;
  // audio_stop does not return before whisper is done, so it has to wait on a thread of its own
  // while this one closes the connection.
  std::thread waiting([&] { left = stop(); });
  // The program creates this file as its first act. Waiting for it makes sure the connection
  // closes during the run and not before it; the sleep of 600 seconds means that only being
  // stopped can end the run in time.
  EXPECT_TRUE(Eventually([&] { return fs::exists(other.Whisper().string() + ".started"); }));
  d.handler->ConnectionClosed(w);
  // The join must come before `left` is read, since the other thread writes it.
  waiting.join();
  EXPECT_EQ(left["phase"], "transcription") << left;
  EXPECT_EQ(LeftOver(d.home.ProductDir() / "tmp"), 0u);
}

TEST(AudioRequests, TheLimitAndTwoConnections) {
  RealDaemon d;
  Collect a, b;
  const std::string piece(65536, 'a');
  const std::string chunk = Chunk(piece);
  // 400 pieces of 65,536 bytes are 25 times 1,048,576, so the last piece lands exactly on the
  // limit and must still be accepted.
  for (int i = 0; i < 400; ++i) {  // exactly 26,214,400 bytes
    auto sent = d.Ask("audio_chunk", chunk, &a);
    ASSERT_EQ(sent[0].Type, "response") << i << sent[0].Error;
  }
  // One byte more is refused, and the stop after it finds nothing: going over the limit drops the
  // whole recording instead of cutting it short.
  auto over = d.Ask("audio_chunk", Chunk("z"), &a);
  EXPECT_EQ(over[0].Error, "Audio recording is larger than 25 MB.");
  EXPECT_EQ(PayloadOf(d.Ask("audio_stop", "", &a)[0])["error"], "No audio was captured.");

  // Pieces of two connections at once stay apart; a closed connection's recording goes.
  std::thread other([&] {
    // Both threads call the handler at once, each with its own writer, which is what tells the two
    // recordings apart.
    for (int i = 0; i < 50; ++i) d.Ask("audio_chunk", Chunk("b"), &b);
  });
  for (int i = 0; i < 50; ++i) d.Ask("audio_chunk", Chunk("a"), &a);
  other.join();
  d.handler->ConnectionClosed(b);
  EXPECT_EQ(PayloadOf(d.Ask("audio_stop", "", &b)[0])["error"], "No audio was captured.");
  // Getting as far as "setup" shows that a's audio is still there; had closing b dropped it too,
  // the answer would be "No audio was captured."
  EXPECT_EQ(PayloadOf(d.Ask("audio_stop", "", &a)[0])["phase"], "setup");  // a's 50 bytes, no whisper
}

}  // namespace
}  // namespace quorvane::server
