// Fuzz target: the daemon request handler. Any envelope line is decoded and, when it
// decodes, served against an agent that answers every call at once. Whatever the
// payload, the handler must not crash, and each answer must carry the request's id
// byte for byte, with a type or an error; events carry no id. The requests that write
// files write them under a HOME of their own, and none reaches the network (an empty
// provider catalogue, the free-model sync switched off).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/providers.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "fuzz_check.hpp"
#include "protocol/records.hpp"
#include "server/handler.hpp"

namespace base = quorvane::base;
namespace protocol = quorvane::protocol;
namespace server = quorvane::server;

namespace {

class InstantAgent : public server::Agent {
 public:
  base::Status Chat(const base::Context&, const quorvane::agent::ChatRequestInput&,
                    const server::ChatEventSink& sink) override {
    sink("chat_update", base::Json::object());
    return base::Ok();
  }
  base::Result<protocol::QueuedMessage> Enqueue(const quorvane::agent::ChatRequestInput& in, bool) override {
    return protocol::QueuedMessage{
        .ID = "m1", .SessionID = in.SessionID, .RunID = in.RunID, .Text = in.Content, .Via = in.Via};
  }
  // An empty queue, run by the session's rule (which unmarks the session).
  void RunQueued(const std::string&, const quorvane::agent::session::QueuedRun& run,
                 const quorvane::agent::session::QueuedFailure& failed,
                 const quorvane::agent::session::DrainEnd& end) override {
    quorvane::agent::session::RunQueuedMessages([] { return std::optional<protocol::QueuedMessage>(); }, run, failed,
                                                end);
  }
  bool HasQueuedMessages(const std::string&) override { return false; }
  bool AbortRun(const std::string&, const std::string&) override { return true; }
  base::Status ReloadProvider(const quorvane::provider::ProviderConfig&) override { return base::Ok(); }
  bool AbortSession(const std::string&) override { return true; }
  void AbortCurrentSession() override {}
  base::Json GetState(const std::string& id) override { return base::Json{{"session", id}}; }
  base::Status SetColumn(const std::string&, const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<base::Json> CreateSession(const std::string& id) override { return base::Json{{"id", id}}; }
  base::Result<base::Json> ListSessions() override { return base::Json::array(); }
  base::Status DeleteSession(const std::string&) override { return base::Ok(); }
  base::Status HydrateSession(const std::string&, std::vector<protocol::Message>) override { return base::Ok(); }
  base::Result<base::Json> GetSessionSnapshot(const std::string& id) override {
    return base::Json{{"session_id", id}};
  }
  base::Json GetUsage(const std::string& id) override { return base::Json{{"sessionId", id}}; }
  protocol::ContextStatus GetContextStatus(const std::string&) override { return {}; }
  base::Result<Compaction> CompactContextNow(const base::Context&, const std::string&) override {
    return Compaction{};
  }
  std::optional<protocol::QueuedMessage> UpdateQueuedMessage(const std::string& s, const std::string& m,
                                                             const std::string& text) override {
    return protocol::QueuedMessage{.ID = m, .SessionID = s, .Text = text};
  }
  bool DeleteQueuedMessage(const std::string&, const std::string&) override { return true; }
  base::Result<std::optional<std::vector<protocol::ToolLifecycleEvent>>> ReplayToolLifecycleEvents(
      int64_t) override {
    return std::optional<std::vector<protocol::ToolLifecycleEvent>>{};
  }
  base::Json GetTasks() override { return base::Json::array(); }
  base::Result<std::string> HandlePlanDecision(const std::string&, const std::string&, const std::string&,
                                               const std::string&) override {
    return std::string("save");
  }
};

class Collect : public server::ResponseWriter {
 public:
  void Send(const protocol::RPCMessage& m) override {
    std::lock_guard l(mu);
    sent.push_back(m);
  }
  std::mutex mu;
  std::vector<protocol::RPCMessage> sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool contained = [] {
    auto home = quorvane::platform::MakeTempDir("qv-fuzz-home");
    if (home) quorvane::platform::env::Set("HOME", home->string());
    quorvane::platform::env::Set("QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC", "1");
    return true;
  }();
  (void)contained;
  auto msg = protocol::Decode<protocol::RPCMessage>(quorvane::fuzz::AsText(data, size));
  if (!msg) return 0;
  auto agent = std::make_shared<InstantAgent>();
  quorvane::config::ProvidersManager providers({}, {});
  server::Handler h(
      base::Context::Background(), [&]() -> base::Result<std::shared_ptr<server::Agent>> { return agent; },
      quorvane::provider::ProviderConfig{.Provider = "acme", .APIKey = "sk-fuzz", .Model = "m1"}, &providers);
  Collect w;
  h.HandleMessage(*msg, w);
  // One answer, unless the id is the empty string and the type unknown; every other
  // message is an event without id (save_settings reports the live-mode status after
  // its answer).
  size_t with_id = 0;
  for (const auto& m : w.sent) {
    if (m.ID.empty()) continue;
    with_id++;
    QV_FUZZ_CHECK(m.ID.text == msg->ID.text);
    QV_FUZZ_CHECK(!m.Type.empty() || !m.Error.empty());
  }
  QV_FUZZ_CHECK(with_id <= 1);
  if (!msg->ID.empty() && msg->ID.text != "\"\"") {
    QV_FUZZ_CHECK(with_id == 1);
  }
  return 0;
}
