// The cloud bridge as the program sees it: plain records and a narrow interface. The
// bridge itself (the client of bridge/client.hpp with gRPC and its libraries) is built
// as a module that the program loads only when the bridge is configured, so no other
// run pays for loading those libraries at start-up. Nothing of the gRPC schema crosses
// this interface.
//
//   auto link = bridge::OpenLink(bridge::ModuleBesideProgram(), {.cloud_url = url, .session_id = id});
//   if (!link) return Fail(link.error());         // the module's file, or why it would not load
//   tasks.Spawn("bridge", [&](const base::Context&) { (*link)->Run(); });   // until Close
//   while (auto ev = (*link)->Next()) { ... (*link)->AckEvent(id, "completed", ""); }
//   (*link)->Close();
//
// Only standard types cross the interface, and errors come back as text (empty: none),
// since the module carries its own copies of this program's base libraries. Its log
// lines go through the program's logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"

namespace quorvane::bridge {

// Who a messenger message is from, or for, as the cloud service names it.
struct Envelope {
  std::string event_id;
  std::string session_id;
  std::string platform;
  int64_t chat_id = 0;
  std::string channel_id;
  std::string user_id;
  std::string thread_id;
  std::string correlation_id;
  bool operator==(const Envelope&) const = default;
};

// One event from the cloud service, with the fields the program reads.
struct InboundEvent {
  enum class Kind { kOther, kInboundMessage, kIncomingMessage, kSessionControl };
  Kind kind = Kind::kOther;
  std::string session_id;
  std::optional<Envelope> envelope;  // an inbound message's or a session control's, when sent
  std::string text;                  // inbound message
  std::string callback_data;         // inbound message
  int64_t chat_id = 0;               // incoming message
  std::string platform;              // incoming message
  std::string body;                  // incoming message, session control
  std::string target_session_id;     // session control
  bool operator==(const InboundEvent&) const = default;
};

// A text for a messenger, sent through the cloud service.
struct OutboundText {
  std::string session_id;  // of the event that carries it
  Envelope envelope;
  std::string text;
  std::string parse_mode;  // "HTML" or empty
};

struct LinkOptions {
  std::string cloud_url;
  std::string session_id;
  size_t incoming_capacity = 100;
};

class Link {
 public:
  // Closes the link.
  virtual ~Link() = default;
  // Keeps the connection up, reconnecting, until Close; returns only then.
  virtual void Run() = 0;
  // The next event from the cloud, waiting for one; nullopt once the link is closed.
  virtual std::optional<InboundEvent> Next() = 0;
  // Sends a messenger text; the failure's text, empty on success.
  virtual std::string Send(const OutboundText& message) = 0;
  // Acknowledges an event ("completed", "failed", "rejected"); nothing is sent for an
  // empty id. The failure's text, empty on success.
  virtual std::string AckEvent(const std::string& event_id, const std::string& status, const std::string& error) = 0;
  // Ends Run and Next and closes the connection; any number of times, from any task.
  virtual void Close() = 0;
};

// What the program hands the module's entry point.
struct ModuleArgs {
  LinkOptions options;
  base::log::Forward log = nullptr;  // where the module's log lines go
  bool debug = false;                // whether debug lines are written
};

// The module's one exported function: a new link, or null with `error` set. The name
// carries the interface's version, so a module of another version is not called.
inline constexpr const char* kModuleEntry = "quorvane_bridge_open_v1";
using ModuleEntry = Link* (*)(const ModuleArgs& args, std::string& error);

// The module's name, beside the program's executable.
inline constexpr const char* kModuleName = "quorvane_bridge";
std::filesystem::path ModuleBesideProgram();

// Loads the module (once per process) and opens a link with it. Fails with the
// loader's reason, which names the file, or with the module's own error.
[[nodiscard]] base::Result<std::unique_ptr<Link>> OpenLink(const std::filesystem::path& module,
                                                           const LinkOptions& options);

}  // namespace quorvane::bridge
