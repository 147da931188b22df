// The gateway side runs on one io thread, so every connection's reads and writes happen
// there one at a time; the test's calls only post to it.
#include "support/discord_mock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/task_group.hpp"
#include "base/text.hpp"
#include "support/form_data.hpp"

namespace quorvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Json;
using namespace std::chrono_literals;

namespace {

// Part of api_url(), and cut off again in Handle, so recorded requests and the paths given to
// FailNext or WaitRequest are without it.
constexpr std::string_view kApiPrefix = "/api/v10";

// One bot connection. Its pending handlers hold it by shared_ptr and so keep it alive; the conns
// list refers to it only weakly.
struct GwConn : std::enable_shared_from_this<GwConn> {
  GwConn(tcp::socket sock, int n) : ws(std::move(sock)), number(n) {}
  websocket::stream<beast::tcp_stream> ws;
  int number;
  beast::flat_buffer buf;
  // Messages waiting to go out. The front one is the buffer of the write under way and must stay
  // in place until that write completes; adding at the back of a deque does not move it.
  std::deque<std::string> out;
  // True while an async_write is pending. A websocket stream allows only one at a time, so Write
  // must not start a second.
  bool writing = false;
  bool open = false;
  std::string session;  // the gateway session it serves, once READY or RESUMED went out
};

}  // namespace

// State shared by the test's threads and the io thread. mu guards what both sides touch, and cv is
// notified when something a test can wait for changes. The members marked as io thread only are
// used without the lock and must not be touched from a test's call directly.
struct DiscordMock::Impl {
  explicit Impl(std::string t) : token(std::move(t)) {}

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  base::TaskGroup tasks{"discord mock"};
  std::string token;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<GatewayFrame> frames;
  std::map<int, uint16_t> client_closes;  // connection -> code of the bot's close frame (0: none)
  // Session ids given out by an accepted identify; a resume succeeds only for an id in here. Ids
  // stay after their connection ends, which is what makes resuming possible.
  std::set<std::string> sessions;
  int connections = 0;
  std::map<std::string, int64_t> seqs;  // each session's last sequence number
  std::vector<std::weak_ptr<GwConn>> conns;  // io thread only
  std::chrono::milliseconds heartbeat{45'000};
  bool ack = true;
  bool mute = false;
  int64_t refused_intents = 0;
  std::shared_ptr<GwConn> current;  // io thread only

  // REST
  std::map<std::string, std::deque<HttpResponse>> failures;  // "METHOD path"
  std::map<std::string, Json> channels;
  std::vector<HttpRequest> requests;
  std::vector<PostedMessage> messages;
  // Shared by messages, threads and commands, so their ids never collide within one mock.
  int64_t next_id = 1200000000000000000;

  std::string Url() const { return fmt::format("ws://127.0.0.1:{}", port); }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      // An error, such as the acceptor being closed, ends the chain of accepts.
      if (ec) return;
      int n = 0;
      {
        // Counted when the TCP connection arrives, before the websocket handshake, so
        // WaitConnections can return before the bot has received anything.
        std::lock_guard lock(mu);
        n = ++connections;
        cv.notify_all();
      }
      auto c = std::make_shared<GwConn>(std::move(sock), n);
      c->ws.async_accept([this, c](beast::error_code e) {
        if (e) return Ended(c, 0);
        // Has to come before the Write below, because Flush sends nothing on a connection that is
        // not open.
        c->open = true;
        current = c;
        conns.push_back(c);
        // The hello goes out before the first read, since a gateway client waits for it before it
        // identifies. The interval is read here, so a later SetHeartbeatInterval affects only new
        // connections.
        Write(c, base::json::Dump(Json{{"op", 10}, {"d", {{"heartbeat_interval", Heartbeat()}}}}));
        Read(c);
      });
      // Waits for the next connection at once, without waiting for this one's handshake.
      Accept();
    });
  }

  int64_t Heartbeat() {
    std::lock_guard lock(mu);
    return heartbeat.count();
  }

  void Ended(const std::shared_ptr<GwConn>& c, uint16_t code) {
    c->open = false;
    // An old connection may end after a newer one has taken its place, and then the newer one must
    // stay current.
    if (current == c) current.reset();
    std::lock_guard lock(mu);
    // emplace keeps the first code recorded for a connection. An entry is made for code 0 too, so
    // that WaitClientClose wakes up.
    client_closes.emplace(c->number, code);
    cv.notify_all();
  }

  void Read(const std::shared_ptr<GwConn>& c) {
    c->ws.async_read(c->buf, [this, c](beast::error_code ec, size_t) {
      if (ec) {
        // Only a close handshake leaves a reason to read; a connection that just breaks counts as
        // 0.
        uint16_t code = ec == websocket::error::closed ? static_cast<uint16_t>(c->ws.reason().code) : 0;
        return Ended(c, code);
      }
      std::string text = beast::buffers_to_string(c->buf.data());
      // The buffer is emptied before the next read, which would otherwise append its message to
      // this one.
      c->buf.consume(c->buf.size());
      OnPayload(c, text, c->ws.got_text());
      // The next read starts only after this payload is handled, which keeps payloads in order. It
      // starts even after OnPayload has begun a close, so that the end of the connection still
      // reaches Ended.
      Read(c);
    });
  }

  void Write(const std::shared_ptr<GwConn>& c, std::string text) {
    c->out.push_back(std::move(text));
    // With a write under way the message just waits in the queue: the completion handler in Flush
    // calls Flush again and picks it up.
    if (!c->writing) Flush(c);
  }

  void Flush(const std::shared_ptr<GwConn>& c) {
    if (c->out.empty() || !c->open) {
      c->writing = false;
      return;
    }
    c->writing = true;
    c->ws.text(true);
    c->ws.async_write(asio::buffer(c->out.front()), [this, c](beast::error_code ec, size_t) {
      c->out.pop_front();
      if (ec) {
        c->writing = false;
        return;
      }
      Flush(c);
    });
  }

  void SendDispatch(const std::shared_ptr<GwConn>& c, std::string_view type, Json d) {
    int64_t s = 0;
    {
      std::lock_guard lock(mu);
      // Numbers belong to the session and not to the connection. If READY was 1 and an event 2,
      // then RESUMED on a new connection is 3. The caller must therefore have set c->session
      // first.
      s = ++seqs[c->session];
    }
    Write(c, base::json::Dump(Json{{"op", 0}, {"s", s}, {"t", type}, {"d", std::move(d)}}));
  }

  // As Discord does: an event goes to every session of the bot that is connected.
  void DispatchToAll(std::string_view type, const Json& d) {
    // Clears out connections that are gone, as the list would otherwise only grow.
    std::erase_if(conns, [](const std::weak_ptr<GwConn>& w) { return w.expired(); });
    for (const auto& w : conns) {
      auto c = w.lock();
      // A connection without a session has not been sent READY or RESUMED yet and misses the
      // event; it is not kept for later.
      if (c && c->open && !c->session.empty()) SendDispatch(c, type, d);
    }
  }

  void CloseWith(const std::shared_ptr<GwConn>& c, uint16_t code, std::string reason) {
    websocket::close_reason r(static_cast<websocket::close_code>(code), reason);
    // Nothing to do on completion: the read that is still pending reports the end to Ended.
    c->ws.async_close(r, [](beast::error_code) {});
  }

  void OnPayload(const std::shared_ptr<GwConn>& c, const std::string& text, bool is_text) {
    auto doc = base::json::Parse(text);
    // Text that is not JSON is dropped without being recorded as a frame.
    if (!doc) return;
    const int64_t op = doc->value("op", int64_t{-1});
    bool acking = false, muted = false;
    int64_t refused = 0;
    std::string session;
    bool known = false;
    {
      // Records the payload and copies the settings in one locked step. The lock is released
      // before any answer, because SendDispatch takes mu again and a std::mutex cannot be locked
      // twice by one thread.
      std::lock_guard lock(mu);
      // Recorded before it is judged, so a test can also wait for a payload that is refused or
      // left unanswered.
      frames.push_back({c->number, *doc, is_text});
      cv.notify_all();
      acking = ack;
      muted = mute;
      refused = refused_intents;
      if (op == 2) {
        // Named after the connection: an identify on connection 2 gets "session-2".
        session = fmt::format("session-{}", c->number);
      } else if (op == 6) {
        known = sessions.count(base::json::GetString((*doc)["d"], "session_id")) > 0;
      }
    }
    const Json d = doc->contains("d") ? (*doc)["d"] : Json();
    switch (op) {
      case 1:
        if (acking) Write(c, R"({"op":11})");
        break;
      case 2:
        // The token and the intents are checked before mute, so a muted mock still closes on a bad
        // identify.
        if (base::json::GetString(d, "token") != token) return CloseWith(c, 4004, "Authentication failed.");
        if (base::json::GetInt(d, "intents") & refused) return CloseWith(c, 4014, "Disallowed intent(s).");
        // No READY and no stored session, so a later resume of this id is refused as well.
        if (muted) return;
        {
          // Stored before READY goes out, so the bot can resume the session as soon as it has read
          // the id.
          std::lock_guard lock(mu);
          sessions.insert(session);
        }
        // Set before SendDispatch, which counts by it. From here on the connection also receives
        // dispatched events, queued behind READY.
        c->session = session;
        SendDispatch(
            c, "READY",
            {{"v", 10},
             {"user", {{"id", kDiscordBotUserID}, {"username", "quorvane-bot"}, {"discriminator", "0"}, {"bot", true}}},
             {"guilds", Json::array()},
             {"session_id", session},
             {"resume_gateway_url", Url()},
             {"application", {{"id", kDiscordApplicationID}, {"flags", 0}}}});
        break;
      case 6:
        if (base::json::GetString(d, "token") != token) return CloseWith(c, 4004, "Authentication failed.");
        if (muted) return;
        if (known) {
          c->session = base::json::GetString(d, "session_id");
          SendDispatch(c, "RESUMED", Json::object());
        } else {
          // Tells the bot that the session cannot be resumed. The connection stays open, so it can
          // identify anew on the same one.
          Write(c, R"({"op":9,"d":false})");
        }
        break;
      default:
        break;
    }
  }
};

DiscordMock::DiscordMock(std::string token) : token_(token), impl_(std::make_unique<Impl>(std::move(token))) {
  // Port 0 lets the system pick a free port, so mocks running side by side do not clash; the real
  // number is read back after listening.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The first accept must be pending before the io thread starts, because ioc.run() returns at
  // once when it has no work.
  impl_->Accept();
  impl_->tasks.Spawn("io", [impl = impl_.get()](const base::Context&) { impl->ioc.run(); });
  rest_.SetHandler([this](const HttpRequest& req) { return Handle(req); });
}

DiscordMock::~DiscordMock() {
  // The REST server goes first, so that its handler no longer reaches into the state being taken
  // down.
  rest_.Stop();
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->current.reset();
    impl->conns.clear();
  });
  // stop() makes run() return, and Join waits for the io thread. The thread uses a plain pointer
  // to the Impl, so it must be finished before impl_ is destroyed.
  impl_->ioc.stop();
  impl_->tasks.Join();
}

std::string DiscordMock::api_url() const { return rest_.url() + std::string(kApiPrefix); }
std::string DiscordMock::gateway_url() const { return impl_->Url(); }

// ---- REST ------------------------------------------------------------------------------

void DiscordMock::FailNext(std::string method, std::string path, HttpResponse response) {
  std::lock_guard lock(impl_->mu);
  // One queue for each method and path, such as "POST /channels/5/messages". Two calls make the
  // next two such requests fail, in that order.
  impl_->failures[method + " " + path].push_back(std::move(response));
}

void DiscordMock::AddChannel(Json channel) {
  // The id is taken out first, since the channel is moved away in the next statement.
  const std::string id = base::json::GetString(channel, "id");
  std::lock_guard lock(impl_->mu);
  impl_->channels[id] = std::move(channel);
}

std::vector<HttpRequest> DiscordMock::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<HttpRequest> out;
  for (const auto& r : impl_->requests) {
    // An empty method or path matches every request.
    if ((method.empty() || r.method == method) && (path.empty() || r.path == path)) out.push_back(r);
  }
  return out;
}

HttpRequest DiscordMock::WaitRequest(std::string_view method, std::string_view path,
                                     const std::function<bool(const Json&)>& pred, size_t skip) {
  std::unique_lock lock(impl_->mu);
  HttpRequest found;
  // The whole list is searched on each wake-up, so a request that came before the call counts too.
  // After 30 seconds the test is marked as failed and an empty request is returned, without ending
  // the test.
  bool ok = impl_->cv.wait_for(lock, 30s, [&] {
    size_t seen = 0;
    for (const auto& r : impl_->requests) {
      // pred runs while mu is held, so it must not call methods of the mock that lock it.
      if (r.method != method || r.path != path || (pred && !pred(Body(r)))) continue;
      // skip counts matching requests only: 0 takes the first match, 1 the second.
      if (seen++ == skip) {
        found = r;
        return true;
      }
    }
    return false;
  });
  if (!ok) ADD_FAILURE() << "no request " << method << " " << path << " came";
  return found;
}

Json DiscordMock::Body(const HttpRequest& req) {
  // A multipart request carries its JSON in the payload_json field. A form without that field, or
  // text that does not parse, gives a null Json instead of an error.
  if (auto form = ParseFormData(req)) {
    if (const FormField* f = FindField(*form, "payload_json")) return base::json::Parse(f->value).value_or(Json());
    return Json();
  }
  return base::json::Parse(req.body).value_or(Json());
}

std::vector<PostedMessage> DiscordMock::Messages(std::string_view channel_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<PostedMessage> out;
  for (const auto& m : impl_->messages) {
    if (channel_id.empty() || m.channel_id == channel_id) out.push_back(m);
  }
  return out;
}

// A message posted, or the fields an edit sent laid over the message it names.
void DiscordMock::Keep(const Json& msg) {
  const std::string id = base::json::GetString(msg, "id");
  std::lock_guard lock(impl_->mu);
  auto it =
      std::find_if(impl_->messages.begin(), impl_->messages.end(), [&](const PostedMessage& m) { return m.id == id; });
  if (it == impl_->messages.end()) {
    // An edit of an id not seen before also lands here and makes a new entry.
    it = impl_->messages.insert(impl_->messages.end(),
                                PostedMessage{.id = id, .channel_id = base::json::GetString(msg, "channel_id")});
  }
  // Only fields that were sent are replaced, so an edit of the buttons alone keeps the text.
  if (msg.contains("content")) it->content = base::json::GetString(msg, "content");
  if (const Json* rows = base::json::Find(msg, "components"); rows && rows->is_array()) {
    // The buttons are replaced as a whole: an edit with an empty list of components removes them
    // all.
    it->custom_ids.clear();
    for (const auto& row : *rows) {
      for (const auto& b : row.value("components", Json::array())) {
        if (std::string data = base::json::GetString(b, "custom_id"); !data.empty()) it->custom_ids.push_back(data);
      }
    }
  }
  impl_->cv.notify_all();
}

HttpResponse DiscordMock::Handle(const HttpRequest& in) {
  auto refuse = [](int status, std::string_view message, int64_t code) {
    return HttpResponse::Json(status, base::json::Dump(Json{{"message", message}, {"code", code}}));
  };
  if (!base::StartsWith(in.path, kApiPrefix)) return refuse(404, "404: Not Found", 0);
  HttpRequest req = in;
  req.path = in.path.substr(kApiPrefix.size());
  {
    std::lock_guard lock(impl_->mu);
    // Recorded before any check below, so refused requests show up in Requests as well.
    impl_->requests.push_back(req);
    impl_->cv.notify_all();
    // A prepared failure comes before the token check and the routes, is used once, and has no
    // other effect: a message refused this way is not kept.
    auto it = impl_->failures.find(req.method + " " + req.path);
    if (it != impl_->failures.end() && !it->second.empty()) {
      HttpResponse r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
  }
  if (req.Header("authorization") != "Bot " + token_) return refuse(401, "401: Unauthorized", 0);

  // Without the leading slash "/channels/5/messages" splits into channels, 5 and messages, so the
  // id is parts[1].
  const auto parts = base::Split(req.path.substr(1), "/");
  const Json body = Body(req);
  // Takes mu itself, so it must be called without the lock held.
  auto next_id = [&] {
    std::lock_guard lock(impl_->mu);
    return std::to_string(impl_->next_id++);
  };
  if (req.method == "GET" && req.path == "/gateway/bot") {
    return HttpResponse::Json(200, base::json::Dump(Json{{"url", gateway_url()}, {"shards", 1}}));
  }
  if (parts.size() >= 2 && parts[0] == "channels") {
    const std::string& channel = parts[1];
    // As the service does: content over 2,000 characters is refused.
    if (parts.size() >= 3 && parts[2] == "messages" && body.is_object() && body.contains("content") &&
        body["content"].is_string() && base::RuneCount(body["content"].get<std::string>()) > 2000) {
      // The length is counted in characters and not bytes, and the check stands before the routes
      // so that it covers both posts and edits.
      return refuse(400, "Invalid Form Body", 50035);
    }
    if (req.method == "GET" && parts.size() == 2) {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->channels.find(channel);
      // Only channels given to AddChannel can be fetched, though messages can be posted to any
      // channel id.
      if (it == impl_->channels.end()) return refuse(404, "Unknown Channel", 10003);
      return HttpResponse::Json(200, base::json::Dump(it->second));
    }
    if (parts.size() == 3 && parts[2] == "messages" && req.method == "POST") {
      // A body that is not an object becomes an empty one, so that the ids can be added to it.
      Json msg = body.is_object() ? body : Json::object();
      msg["id"] = next_id();
      msg["channel_id"] = channel;
      Keep(msg);
      return HttpResponse::Json(200, base::json::Dump(msg));
    }
    if (parts.size() == 4 && parts[2] == "messages" && req.method == "PATCH") {
      Json msg = body.is_object() ? body : Json::object();
      // The ids come from the path and override any in the body. The reply holds only the fields
      // sent, not the merged message.
      msg["id"] = parts[3];
      msg["channel_id"] = channel;
      Keep(msg);
      return HttpResponse::Json(200, base::json::Dump(msg));
    }
    if (parts.size() == 3 && parts[2] == "typing" && req.method == "POST") return HttpResponse::Text(204, "");
    if (parts.size() == 3 && parts[2] == "threads" && req.method == "POST") {
      // The new thread is not added to the channels, so fetching it gives 404 until the test calls
      // AddChannel.
      Json thread = {{"id", next_id()},
                     {"type", body.value("type", 11)},
                     {"parent_id", channel},
                     {"name", body.value("name", "")}};
      return HttpResponse::Json(201, base::json::Dump(thread));
    }
  }
  // Testing only the last part accepts both the application's own commands and those under a
  // guild.
  if (parts.size() >= 3 && parts[0] == "applications" && parts.back() == "commands" && req.method == "POST") {
    Json cmd = body.is_object() ? body : Json::object();
    cmd["id"] = next_id();
    cmd["application_id"] = parts[1];
    return HttpResponse::Json(201, base::json::Dump(cmd));
  }
  if (parts.size() == 4 && parts[0] == "interactions" && parts[3] == "callback" && req.method == "POST") {
    // The answer is not kept as a message; a test finds its content through Requests or
    // WaitRequest.
    return HttpResponse::Text(204, "");
  }
  return refuse(404, "404: Not Found", 0);
}

// ---- gateway ---------------------------------------------------------------------------

void DiscordMock::SetHeartbeatInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(impl_->mu);
  impl_->heartbeat = interval;
}

void DiscordMock::AckHeartbeats(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ack = on;
}

void DiscordMock::RefuseIntents(int64_t bits) {
  std::lock_guard lock(impl_->mu);
  impl_->refused_intents = bits;
}

void DiscordMock::Mute(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->mute = on;
}

std::vector<GatewayFrame> DiscordMock::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

GatewayFrame DiscordMock::WaitFrame(int64_t op, size_t skip) {
  std::unique_lock lock(impl_->mu);
  GatewayFrame found;
  // Frames of all connections are searched in the order they arrived, including those from before
  // the call.
  bool ok = impl_->cv.wait_for(lock, 30s, [&] {
    size_t seen = 0;
    for (const auto& f : impl_->frames) {
      if (f.op() != op) continue;
      if (seen++ == skip) {
        found = f;
        return true;
      }
    }
    return false;
  });
  if (!ok) ADD_FAILURE() << "no gateway payload with op " << op << " came";
  return found;
}

int DiscordMock::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool DiscordMock::WaitConnections(int n) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, 30s, [&] { return impl_->connections >= n; });
}

uint16_t DiscordMock::WaitClientClose(int connection) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, 30s, [&] { return impl_->client_closes.count(connection) > 0; });
  auto it = impl_->client_closes.find(connection);
  // 0 stands both for a connection that ended without a close code and for one that had not ended
  // after 30 seconds.
  return it == impl_->client_closes.end() ? 0 : it->second;
}

void DiscordMock::Dispatch(std::string_view type, Json data) {
  // The type is copied into a string, because the caller's text may be gone by the time the io
  // thread runs this.
  asio::post(impl_->ioc, [impl = impl_.get(), type = std::string(type), data = std::move(data)]() mutable {
    impl->DispatchToAll(type, data);
  });
}

void DiscordMock::SendOp(int64_t op, Json d) {
  asio::post(impl_->ioc, [impl = impl_.get(), op, d = std::move(d)]() mutable {
    // Goes to the newest open connection only and carries no sequence number. Without a connection
    // it is dropped.
    if (impl->current) impl->Write(impl->current, base::json::Dump(Json{{"op", op}, {"d", std::move(d)}}));
  });
}

void DiscordMock::Close(uint16_t code, std::string reason) {
  asio::post(impl_->ioc, [impl = impl_.get(), code, reason = std::move(reason)]() mutable {
    if (impl->current) impl->CloseWith(impl->current, code, std::move(reason));
  });
}

void DiscordMock::Drop() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    if (!impl->current) return;
    beast::error_code ec;
    // Cuts the TCP connection with no websocket close frame, as a network failure would. Errors
    // are ignored, since the other side may already be gone.
    beast::get_lowest_layer(impl->current->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl->current->ws).socket().close(ec);
  });
}

Json DiscordMock::Message(std::string_view channel_id, std::string_view author_id, std::string_view content,
                          std::string_view guild_id, std::string_view message_id) {
  Json m = {{"id", message_id},
            {"channel_id", channel_id},
            {"author",
             {{"id", author_id},
              {"username", "user" + std::string(author_id)},
              {"global_name", "User " + std::string(author_id)},
              {"discriminator", "0"}}},
            {"content", content},
            {"mentions", Json::array()},
            {"timestamp", "2026-01-01T00:00:00.000000+00:00"}};
  // A message without a guild_id is a direct message, so the field is left out and not sent empty.
  if (!guild_id.empty()) m["guild_id"] = guild_id;
  return m;
}

Json DiscordMock::Interaction(int type, std::string_view channel_id, std::string_view user_id, Json data,
                              std::string_view guild_id) {
  // Static and atomic, so ids stay unique across all mocks and threads of the process. The
  // interaction's token is built from the id and is unique as well.
  static std::atomic<int64_t> next{1300000000000000000};
  const std::string id = std::to_string(next++);
  Json user = {{"id", user_id}, {"username", "user" + std::string(user_id)}, {"discriminator", "0"}};
  Json i = {{"id", id},
            {"application_id", kDiscordApplicationID},
            {"type", type},
            {"token", "interaction-token-" + id},
            {"channel_id", channel_id},
            {"data", std::move(data)}};
  if (!guild_id.empty()) {
    i["guild_id"] = guild_id;
    // In a guild the user is nested inside member; in a direct message it stands at the top level.
    i["member"] = {{"user", user}};
  } else {
    i["user"] = user;
  }
  return i;
}

Json DiscordMock::Press(const PostedMessage& message, std::string_view user_id, std::string_view custom_id,
                        std::string_view guild_id) {
  Json i = Interaction(3, message.channel_id, user_id, {{"component_type", 2}, {"custom_id", custom_id}}, guild_id);
  // The message under the button goes along with the text it had when the caller's copy was taken,
  // not with any later edit.
  i["message"] = {{"id", message.id}, {"channel_id", message.channel_id}, {"content", message.content}};
  return i;
}

}  // namespace quorvane::test
