// The cloud bridge in the server run modes: with QUORVANE_CLOUD_URL set, the daemon and
// the sidecar also take messenger texts that the maker's cloud service relays. Each
// inbound text is answered here when it is one of the commands safe from remote
// (/help, /status, /sessions, /queue, /cancel, /new, /switch), refused when it is any
// other slash command, and otherwise passed to the request handler as a chat message
// whose replies go back to the sender's chat. Which session each chat talks to is kept
// for the life of the process.
//
//   auto bridge = CloudBridge::Start(services.root, workspace, handler, rt.live);  // null: not configured
//   ...
//   bridge.reset();   // after the runs were told to end: closes the link, joins its tasks
//
// Senders are checked as the messenger bots check them (the live-mode settings' allow
// lists); a refused sender gets no reply. Creating a session from remote (/new, /switch
// to an unknown session, a text for a session that does not exist) needs the setting
// that allows remote session starts. The relayed texts run as remote prompts: their
// command snippets are not run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/task_group.hpp"
#include "bridge/link/link.hpp"
#include "config/settings.hpp"

namespace quorvane::server {
class Handler;
}  // namespace quorvane::server

namespace quorvane::cmd {

// The messenger chat of a message.
struct BridgeEndpoint {
  std::string Platform;
  int64_t ChatID = 0;
  std::string ChannelID;
  std::string ThreadID;
  std::string UserID;

  // Its name in the session table: "discord:channel:<c>:thread:<t>",
  // "discord:channel:<c>", "discord:dm:<user>", "telegram:chat:<id>"; empty when none
  // applies (such a chat gets no messages).
  std::string Key() const;
  bool IsZero() const { return Key().empty(); }
};

// What an inbound event asks: the session it names, the id to acknowledge, the text
// and its sender.
struct BridgeInbound {
  std::string session_id;
  std::string event_id;
  std::string text;
  BridgeEndpoint endpoint;
};

BridgeEndpoint EndpointFromEnvelope(const std::optional<bridge::Envelope>& envelope);
BridgeInbound ExtractBridgeInbound(const bridge::InboundEvent& event, const std::string& default_session_id);

// Whether the sender may use the bridge: a Telegram chat when its chat id or user id is
// in `allowed_user_ids`; a Discord chat when its user id is in
// `discord_allowed_user_ids` and, with a channel list set, its channel or thread is on
// it. Empty lists admit nobody; other platforms are refused.
bool BridgeSenderAllowed(const BridgeEndpoint& endpoint, const config::LiveModeSettings& live);

// `prefix` followed by the Unix time in milliseconds, or, when an id of that prefix was
// already made in this process for that millisecond or a later one, by one more than the
// last: ids made within one millisecond never meet ("s_remote_", "cloud-").
std::string RemoteID(std::string_view prefix, int64_t unix_ms);

class CloudBridge {
 public:
  // Starts the bridge when QUORVANE_CLOUD_URL is set and returns at once; null when it is
  // not, or when the bridge cannot start (logged). Runs until `root` ends or the bridge
  // is destroyed. `handler` must outlive it.
  static std::unique_ptr<CloudBridge> Start(const base::Context& root, const std::string& workspace,
                                            server::Handler& handler, config::LiveModeSettings live);
  // Closes the link and joins every task of the bridge.
  ~CloudBridge();
  CloudBridge(const CloudBridge&) = delete;
  CloudBridge& operator=(const CloudBridge&) = delete;

  // Serves one inbound text (on a task of its own).
  void HandleText(const BridgeInbound& in);

 private:
  // Hands a prompt to the handler as a "chat_message" for the session; its answers go
  // back over the bridge.
  void ForwardPrompt(const BridgeInbound& in, const std::string& session, const std::string& text,
                     const std::string& delivery);
  CloudBridge(const base::Context& root, std::unique_ptr<bridge::Link> link, std::string session_id,
              server::Handler& handler, config::LiveModeSettings live);
  void InboundLoop();

  // The session table.
  std::string ActiveSession(const BridgeEndpoint& endpoint, const std::string& fallback);
  void BindSession(const BridgeEndpoint& endpoint, const std::string& session_id);

  // Whether the agent knows the session (in memory or saved).
  bool SessionExists(const std::string& session_id);
  void EnsureSession(const std::string& session_id);
  std::string SessionsText(const std::string& active);
  std::string QueueText(const std::string& active);

  std::unique_ptr<bridge::Link> link_;
  const std::string session_id_;
  server::Handler& handler_;
  const config::LiveModeSettings live_;
  std::mutex mu_;  // guards sessions_
  std::map<std::string, std::string> sessions_;
  base::TaskGroup tasks_;
};

}  // namespace quorvane::cmd
