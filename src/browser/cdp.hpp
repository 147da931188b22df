// The DevTools protocol connection: numbered commands, their replies, and the events a
// browser sends, over a transport that carries whole messages (a pipe to a browser we
// started, NUL-framed, or a WebSocket to a running one).
//
//   Connection conn(std::move(transport));       // starts the reader
//   auto r = conn.Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
//   auto s = conn.Call(ctx, "Page.enable", {}, session_id);   // a flat target session
//   conn.Close();                                 // fails what still waits
//
// Replies may come in any order and events before the reply they belong to; each
// Call waits for its own id. Events go to the sinks added with AddSink, on the reader's
// thread, in arrival order. Everything a browser sends is outside input: a message over
// the size cap, one that is not JSON or not a protocol message ends the connection, and
// every call waiting on it fails with that error; the process goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"

namespace quorvane::browser {

// The largest message taken from a browser: a full-page screenshot is one message.
inline constexpr size_t kMaxMessage = size_t{128} << 20;

// One message as a browser sends it.
struct Message {
  std::optional<int64_t> id;  // replies
  std::string method;         // events
  std::string session_id;     // empty for the browser's own session
  // The reply's error, when it is one: the browser's message, with its data when given.
  std::optional<std::string> error;
};

// Reads one message; `payload` receives the reply's "result" or the event's "params"
// (an empty object when absent). Fails on anything that is not a reply (an integer id)
// or an event (a method name).
[[nodiscard]] base::Result<Message> ParseMessage(std::string_view text, base::Json& payload);

// Splits a byte stream into NUL-terminated messages.
class FrameReader {
 public:
  explicit FrameReader(size_t max_message = kMaxMessage) : max_(max_message) {}
  // Takes more bytes; fails when a message grows past the cap before its NUL.
  [[nodiscard]] base::Status Feed(std::string_view bytes);
  // The next whole message, if one is there.
  std::optional<std::string> Next();

 private:
  size_t max_;
  std::string partial_;            // the message still waiting for its NUL
  std::deque<std::string> ready_;  // whole messages not taken yet
};

// Carries whole messages to and from a browser.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message; safe from several threads.
  [[nodiscard]] virtual base::Status Send(const base::Context& ctx, std::string_view message) = 0;
  // The next message; fails once the transport has closed or `ctx` ends.
  [[nodiscard]] virtual base::Result<std::string> Receive(const base::Context& ctx) = 0;
};

// Receives the events of a connection.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // On the reader's thread; must not block or call the connection's Call.
  virtual void OnEvent(std::string_view method, std::string_view session_id, const base::Json& params) = 0;
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<Transport> transport);
  // Close().
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the command and waits for its reply: the result object, or the browser's
  // error (its message), the connection's end, or the context's error.
  [[nodiscard]] base::Result<base::Json> Call(const base::Context& ctx, std::string_view method,
                                              const base::Json& params, std::string_view session_id = {});
  // Sends the command without waiting; its reply is dropped.
  void Post(std::string_view method, const base::Json& params, std::string_view session_id = {});

  // Sinks get every event from now on; RemoveSink returns once no call of the sink runs.
  void AddSink(EventSink* sink);
  void RemoveSink(EventSink* sink);

  // Why the connection ended, once it has.
  std::optional<base::Error> Ended() const;
  // Stops the reader and fails every waiting call. Idempotent.
  void Close();

 private:
  struct Reply;  // one waiting call's outcome

  void ReadLoop(const base::Context& ctx);
  void End(base::Error why);

  std::unique_ptr<Transport> transport_;
  std::atomic<int64_t> next_id_{1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Reply>> waiting_;  // calls by id
  std::optional<base::Error> ended_;

  std::mutex sinks_mu_;  // held while events are delivered
  std::vector<EventSink*> sinks_;

  base::TaskGroup tasks_{"devtools connection"};
};

}  // namespace quorvane::browser
