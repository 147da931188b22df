// Live mode and webview audio: the live-mode controller the daemon owns (made on first
// need or at the run mode's start, replaced when a bot's credentials change), its
// events relayed to the clients, set_live_mode, get_live_mode_status and
// set_remote_session_start; and dictation from a client's microphone (audio_start,
// audio_chunk, audio_stop), transcribed with the local whisper setup.
//
// Live mode reaches the agent through its chat port only: a messenger text that comes
// before any client request makes the agent as a chat message would
// (SettingsRequests::AgentForRun). Each connection records into a buffer of its own
// (keyed by its writer), so two clients dictating at once never mix their pieces; the
// buffer goes when the connection closes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

struct RequestBasis;
class RouteTable;
class SettingsRequests;

class LiveRequests {
 public:
  // Both must outlive the family.
  LiveRequests(const RequestBasis& basis, SettingsRequests& settings);
  // Detaches live mode from the agent first.
  ~LiveRequests();
  void Register(RouteTable& routes);

  // --- the run mode's (Handler's setters say what each does)
  void SetLiveMode(const livemode::Config& config, livemode::MessengerFactory* messengers,
                   std::shared_ptr<livemode::Controller> controller);
  void SetDaemon(bool daemon);
  void SetEventWriter(ResponseWriter* writer);
  void Start(bool enable);
  livemode::Status Status();
  void ConnectionClosed(const ResponseWriter& writer);

  // --- the other families'
  // Connects the live-mode controller and the agent both ways (when both exist).
  void Connect(Agent& agent);
  // Detaches the controller from the agent both ways and lets it go.
  void Detach();
  // save_settings begins: the chat id given, when there is one, reaches the controller.
  // Whether live mode was on.
  bool Saving(std::optional<int64_t> chat_id);
  // Edits the configuration live mode is made from, under its lock.
  void EditConfig(const std::function<void(livemode::Config&)>& edit);
  // Whether a bot token is configured.
  bool Available();
  // The whisper pair changed: the next dictation makes a new transcriber.
  void DropTranscriber();
  // A bot's credentials changed: the controller is made again from the configuration
  // (and switched on again with `reenable`).
  [[nodiscard]] base::Status Restart(bool reenable);

 private:
  void HandleSetLiveMode(const RPCMessage& msg, ResponseWriter& w);
  void HandleSetRemoteStart(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetLiveStatus(const RPCMessage& msg, ResponseWriter& w);
  bool Configured();
  void SendEvent(const RPCMessage& msg);
  void WireCallbacks(livemode::Controller& live);
  void ConnectLocked(Agent& agent);
  void DetachFromAgent(livemode::Controller& live);
  void AttachLocked(std::shared_ptr<livemode::Controller> live);
  [[nodiscard]] base::Result<std::shared_ptr<livemode::Controller>> EnsureLocked();
  // The old controller goes into `retired`, for the caller to drop after the lock.
  [[nodiscard]] base::Status RecreateLocked(bool reenable, std::shared_ptr<livemode::Controller>& retired);

  // Webview audio (live_audio.cpp).
  void HandleAudioStart(const RPCMessage& msg, ResponseWriter& w);
  void HandleAudioChunk(const RPCMessage& msg, ResponseWriter& w);
  void HandleAudioStop(const RPCMessage& msg, ResponseWriter& w);
  // A connection's recording: the pieces as they came (never joined, so the recording
  // is held once), and their total size.
  struct Recording {
    std::vector<std::string> pieces;
    size_t size = 0;
  };
  base::Json TranscribeWebviewAudio(const base::Context& ctx, const Recording& audio);
  [[nodiscard]] base::Result<std::shared_ptr<whisper::Transcriber>> EnsureTranscriber();

  const RequestBasis& basis_;
  SettingsRequests& settings_;

  // Guards the configuration (a copy makes the controller).
  std::mutex config_mu_;
  std::unique_ptr<livemode::Config> config_;
  livemode::MessengerFactory* messengers_ = nullptr;
  // Serialises the creation, replacement and connection of the controller; taken after
  // the handler's agent-creation lock, never held while the agent is made, nor while an
  // old controller's tasks are joined.
  std::mutex live_mu_;
  std::atomic<std::shared_ptr<livemode::Controller>> live_;
  std::atomic<ResponseWriter*> events_{nullptr};
  std::atomic<bool> daemon_{false};

  // One recording per connection, keyed by the connection's writer.
  std::mutex audio_mu_;
  std::map<const ResponseWriter*, Recording> audio_;
  std::map<const ResponseWriter*, base::CancelFunc> transcribing_;  // the connection's running stop
  std::mutex transcriber_mu_;
  std::shared_ptr<whisper::Transcriber> transcriber_;
};

}  // namespace quorvane::server
