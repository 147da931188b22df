/*
 * Turns raw DevTools traffic into command results and events. A reader task started by the
 * constructor takes each message from the transport, parses it, and either completes the matching
 * entry in `waiting_` or hands the event to the sinks. Callers on other threads register an id,
 * send, then sleep on `cv_` until their reply is done, the connection ends or their context does.
 * `mu_` guards the waiting calls and the end reason, while `sinks_mu_` guards only event delivery,
 * so replies and sinks don't share a lock.
 */
#include "browser/cdp.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/log.hpp"

namespace quorvane::browser {

namespace {

base::Error Invalid(std::string_view why) { return base::Errorf("invalid DevTools message: {}", why); }

}  // namespace

base::Result<Message> ParseMessage(std::string_view text, base::Json& payload) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(Invalid(doc.error().message()));
  if (!doc->is_object()) return base::Fail(Invalid("not an object"));
  Message m;
  if (const base::Json* id = base::json::Find(*doc, "id")) {
    if (!id->is_number_integer()) return base::Fail(Invalid("id is not an integer"));
    m.id = id->get<int64_t>();
  }
  if (const base::Json* method = base::json::Find(*doc, "method")) {
    if (!method->is_string()) return base::Fail(Invalid("method is not a string"));
    m.method = method->get<std::string>();
  }
  // An id of 0 still counts as a reply, since presence is tested and not the value; an empty
  // method counts as none.
  if (!m.id && m.method.empty()) return base::Fail(Invalid("neither a reply nor an event"));
  if (const base::Json* session = base::json::Find(*doc, "sessionId")) {
    if (!session->is_string()) return base::Fail(Invalid("sessionId is not a string"));
    m.session_id = session->get<std::string>();
  }
  if (m.id) {
    if (const base::Json* error = base::json::Find(*doc, "error")) {
      std::string message = base::json::GetString(*error, "message");
      // `error` is set even when the browser gives no text, so the reply can't pass for a success.
      // With message "Not found" and data "id 7" it becomes "Not found (id 7)".
      if (message.empty()) message = "unknown DevTools error";
      std::string data = base::json::GetString(*error, "data");
      m.error = data.empty() ? message : fmt::format("{} ({})", message, data);
      payload = base::Json::object();
      return m;
    }
  }
  base::Json* body = nullptr;
  if (auto it = doc->find(m.id ? "result" : "params"); it != doc->end()) body = &*it;
  if (body && !body->is_object() && !body->is_null()) {
    return base::Fail(Invalid(m.id ? "result is not an object" : "params is not an object"));
  }
  // A missing or null body becomes an empty object, so callers can look up keys without checking
  // the kind first.
  payload = body && body->is_object() ? std::move(*body) : base::Json::object();
  return m;
}

base::Status FrameReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nul = bytes.find('\0');
    size_t take = nul == std::string_view::npos ? bytes.size() : nul;
    // The cap leaves out the NUL. With a cap of 4 and "ab" held, feeding "cd", NUL, "e" passes at
    // 2 + 2, queues "abcd" and keeps "e" for the next call.
    if (partial_.size() + take > max_) {
      return base::Fail(base::Errorf("DevTools message longer than {} bytes", max_));
    }
    partial_.append(bytes.substr(0, take));
    if (nul == std::string_view::npos) break;
    ready_.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(nul + 1);
  }
  return base::Ok();
}

std::optional<std::string> FrameReader::Next() {
  if (ready_.empty()) return std::nullopt;
  std::string out = std::move(ready_.front());
  ready_.pop_front();
  return out;
}

struct Connection::Reply {
  bool done = false;
  base::Result<base::Json> result;
};

Connection::Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
  tasks_.Spawn("reader", [this](const base::Context& ctx) { ReadLoop(ctx); });
}

Connection::~Connection() { Close(); }

base::Result<base::Json> Connection::Call(const base::Context& ctx, std::string_view method,
                                          const base::Json& params, std::string_view session_id) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  const int64_t id = next_id_++;
  auto reply = std::make_shared<Reply>();
  {
    // Registered before sending, because the reply can arrive before Send returns. Checking
    // `ended_` under the same lock means an end is seen either here or by the wait below.
    std::lock_guard lock(mu_);
    if (ended_) return base::Fail(*ended_);
    waiting_.emplace(id, reply);
  }
  base::Json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? base::Json::object() : params}};
  if (!session_id.empty()) msg["sessionId"] = session_id;
  if (auto st = transport_->Send(ctx, base::json::Dump(msg)); !st) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
    return base::Fail(st.error());
  }
  // Taking `mu_` before notifying keeps the wake-up from falling between the wait's check of the
  // context and its going to sleep.
  uint64_t hook = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reply->done || ended_ || ctx.Done(); });
  waiting_.erase(id);
  // A reply that has arrived wins over an end or a cancellation noticed at the same wake-up. The
  // shared pointer keeps it alive although the reader has already erased the map entry.
  base::Result<base::Json> out = reply->done ? std::move(reply->result)
                                 : ended_    ? base::Fail(*ended_)
                                             : base::Fail(ctx.Err().value_or(base::CanceledError()));
  lock.unlock();
  ctx.RemoveOnDone(hook);
  return out;
}

void Connection::Post(std::string_view method, const base::Json& params, std::string_view session_id) {
  base::Json msg = {
      {"id", next_id_++}, {"method", method}, {"params", params.is_null() ? base::Json::object() : params}};
  if (!session_id.empty()) msg["sessionId"] = session_id;
  // Posted from the reader's thread too: a browser that stops reading must not hold it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  if (auto st = transport_->Send(ctx, base::json::Dump(msg)); !st) {
    base::log::Debugf("devtools: {} not sent: {}", method, st.error().message());
  }
  cancel();
}

void Connection::AddSink(EventSink* sink) {
  std::lock_guard lock(sinks_mu_);
  sinks_.push_back(sink);
}

void Connection::RemoveSink(EventSink* sink) {
  std::lock_guard lock(sinks_mu_);
  std::erase(sinks_, sink);
}

std::optional<base::Error> Connection::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Connection::End(base::Error why) {
  std::lock_guard lock(mu_);
  // The first reason stays: a protocol error found by the reader is not replaced when Close runs
  // later.
  if (!ended_) ended_ = std::move(why);
  cv_.notify_all();
}

void Connection::Close() {
  // Ending first wakes the waiting calls at once, before the join waits for the reader.
  End(base::Error("DevTools connection closed"));
  tasks_.Cancel();
  tasks_.Join();
}

void Connection::ReadLoop(const base::Context& ctx) {
  for (;;) {
    auto text = transport_->Receive(ctx);
    if (!text) {
      End(ctx.Done() ? base::Error("DevTools connection closed") : text.error());
      return;
    }
    base::Json payload;
    auto msg = ParseMessage(*text, payload);
    if (!msg) {
      End(msg.error());
      return;
    }
    if (msg->id) {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(*msg->id);
      if (it == waiting_.end()) continue;  // a posted command's reply, or an id never sent
      // A browser error fails only the call it answers; the reader carries on.
      it->second->result = msg->error ? base::Result<base::Json>(base::Fail(base::Error(*msg->error)))
                                      : base::Result<base::Json>(std::move(payload));
      it->second->done = true;
      waiting_.erase(it);
      cv_.notify_all();
      continue;
    }
    // Held through the whole delivery, which is what makes RemoveSink wait for a running OnEvent;
    // a sink must therefore not add or remove sinks from inside OnEvent.
    std::lock_guard lock(sinks_mu_);
    for (EventSink* sink : sinks_) sink->OnEvent(msg->method, msg->session_id, payload);
  }
}

}  // namespace quorvane::browser
