/*
 * Serves the bot's HTTP calls in two steps: Handle checks the path and token, reads the
 * parameters, records the call and applies scripted failures, then Answer builds the normal reply.
 * Tests work from the other side, queueing updates, files and failures and reading back the
 * recorded calls. Both sides share the state under one mutex, and one condition variable wakes
 * held polls as well as waiting tests, so a change that either may wait for has to notify it. The
 * static builders only make update JSON; nothing reaches the bot until PushUpdate queues it.
 */
#include "support/telegram_stub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "support/telegram_html.hpp"

namespace quorvane::test {

using base::Json;
using namespace std::chrono_literals;

namespace {

HttpResponse Refusal(int code, std::string_view description) {
  Json body = {{"ok", false}, {"error_code", code}, {"description", description}};
  return HttpResponse::Json(code, base::json::Dump(body));
}

HttpResponse Ok(Json result) {
  return HttpResponse::Json(200, base::json::Dump(Json{{"ok", true}, {"result", std::move(result)}}));
}

Json User(int64_t id, std::string_view username) {
  Json u = {{"id", id}, {"is_bot", false}, {"first_name", "Test"}};
  if (!username.empty()) u["username"] = username;
  return u;
}

// The sign of the id alone decides the chat type: -5 is a group, 42 a private chat.
Json Chat(int64_t id) { return {{"id", id}, {"type", id < 0 ? "group" : "private"}}; }

// A parameter as a number whether it came as JSON or as form text.
int64_t IntParam(const Json& params, std::string_view key, int64_t def) {
  const Json* v = base::json::Find(params, key);
  if (!v) return def;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_string()) {
    // std::stoll throws when the text has no leading number or the number overflows, and both
    // cases fall back to `def`; trailing characters are ignored, so "12x" gives 12.
    try {
      return std::stoll(v->get<std::string>());
    } catch (...) {
      return def;
    }
  }
  return def;
}

}  // namespace

TelegramStub::TelegramStub(std::string token) : token_(std::move(token)) {
  server_.SetHandler([this](const HttpRequest& req) { return Handle(req); });
}

// Held polls are woken before the server stops, so they return instead of sitting out their wait.
// The lock is released first because those polls need it to finish.
TelegramStub::~TelegramStub() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

int64_t TelegramStub::PushUpdate(Json update) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!update.contains("update_id")) update["update_id"] = next_update_;
    id = update["update_id"].get<int64_t>();
    // Keeps the next id above every id used so far: after an explicit 10 the next is 11, and a
    // later explicit 5 leaves it at 11.
    next_update_ = std::max(next_update_, id + 1);
    updates_.push_back(std::move(update));
  }
  cv_.notify_all();
  return id;
}

Json TelegramStub::Text(int64_t chat_id, int64_t user_id, std::string_view text, std::string_view username) {
  return {{"message",
           {{"message_id", 500},
            {"from", User(user_id, username)},
            {"chat", Chat(chat_id)},
            {"date", 1700000000},
            {"text", text}}}};
}

Json TelegramStub::Reply(int64_t chat_id, int64_t user_id, std::string_view text, int64_t replied_id,
                         std::string_view replied_text) {
  Json update = Text(chat_id, user_id, text);
  // The sender has id 999, the same id getMe reports, so the bot can recognise the message as its
  // own.
  update["message"]["reply_to_message"] = {{"message_id", replied_id},
                                           {"from", {{"id", 999}, {"is_bot", true}, {"first_name", "Stub"}}},
                                           {"chat", Chat(chat_id)},
                                           {"date", 1700000000},
                                           {"text", replied_text}};
  return update;
}

Json TelegramStub::Forward(int64_t chat_id, int64_t user_id, std::string_view text, int64_t author_id) {
  Json update = Text(chat_id, user_id, text);
  const Json author = User(author_id, "author");
  update["message"]["forward_origin"] = {{"type", "user"}, {"sender_user", author}, {"date", 1690000000}};
  update["message"]["forward_from"] = author;
  update["message"]["forward_date"] = 1690000000;
  return update;
}

// Starts from a new-message update and moves its message under "edited_message", so the result has
// no "message" key.
Json TelegramStub::Edited(int64_t chat_id, int64_t user_id, int64_t message_id, std::string_view text) {
  Json update = Text(chat_id, user_id, text);
  Json message = std::move(update["message"]);
  message["message_id"] = message_id;
  message["edit_date"] = 1700000100;
  return {{"edited_message", std::move(message)}};
}

// The callback id comes from the user id alone, so two presses by user 7 both carry "cb-7".
Json TelegramStub::Press(int64_t chat_id, int64_t user_id, std::string_view data, int64_t message_id) {
  return {{"callback_query",
           {{"id", "cb-" + std::to_string(user_id)},
            {"from", User(user_id, "u")},
            {"message", {{"message_id", message_id}, {"chat", Chat(chat_id)}, {"date", 1700000000}}},
            {"chat_instance", "1"},
            {"data", data}}}};
}

Json TelegramStub::Voice(int64_t chat_id, int64_t user_id, std::string_view file_id) {
  return {{"message",
           {{"message_id", 501},
            {"from", User(user_id, "u")},
            {"chat", Chat(chat_id)},
            {"date", 1700000000},
            {"voice", {{"file_id", file_id}, {"file_unique_id", "v1"}, {"duration", 1}, {"mime_type", "audio/ogg"}}}}}};
}

Json TelegramStub::Reaction(int64_t chat_id, int64_t user_id, int64_t message_id) {
  return {{"message_reaction",
           {{"chat", Chat(chat_id)},
            {"message_id", message_id},
            {"user", User(user_id, "u")},
            {"date", 1700000000},
            {"old_reaction", Json::array()},
            {"new_reaction", Json::array({{{"type", "emoji"}, {"emoji", "👍"}}})}}}};
}

// Answers queue up per method and are used one per call, in the order added. "getUpdates" works
// here too, unlike in FailText. A call answered this way is recorded but not marked refused, and
// its message_id stays 0.
void TelegramStub::FailNext(std::string method, int status, std::string body, HttpHeaders headers) {
  HttpResponse r = HttpResponse::Json(status, std::move(body));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  std::lock_guard lock(mu_);
  failures_[std::move(method)].push_back(std::move(r));
}

void TelegramStub::FailText(std::string method, std::string text, size_t times, int status, std::string body) {
  std::lock_guard lock(mu_);
  text_failures_.push_back({.method = std::move(method),
                            .text = std::move(text),
                            .times = times,
                            .response = HttpResponse::Json(status, std::move(body))});
}

// Only arms the failure; Answer takes the polls down once a poll has really carried updates.
void TelegramStub::DropPollsAfterNextDelivery() {
  std::lock_guard lock(mu_);
  drop_after_delivery_ = true;
}

void TelegramStub::RestorePolls() {
  std::lock_guard lock(mu_);
  polls_down_ = false;
  drop_after_delivery_ = false;
  cv_.notify_all();
}

// The path is copied into the first map and moved into the second, so the two steps can't be
// swapped. With `served` false, getFile still reports the path but the download gets 404.
void TelegramStub::AddFile(std::string file_id, std::string file_path, std::string content, bool served) {
  std::lock_guard lock(mu_);
  file_paths_[std::move(file_id)] = file_path;
  if (served) files_[std::move(file_path)] = std::move(content);
}

void TelegramStub::AnswerPollsAtOnce(bool on) {
  std::lock_guard lock(mu_);
  at_once_ = on;
}

std::vector<TelegramCall> TelegramStub::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  if (method.empty()) return calls_;
  std::vector<TelegramCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// Each wake-up counts again from the first recorded call, so calls made before the wait count too.
// `pred` runs with the mutex held and must not call back into the stub. On a timeout the test is
// marked failed but goes on, with a default TelegramCall whose method is empty.
TelegramCall TelegramStub::WaitFor(std::string_view method, const std::function<bool(const TelegramCall&)>& pred,
                                   size_t skip) {
  std::unique_lock lock(mu_);
  TelegramCall found;
  bool ok = cv_.wait_for(lock, 30s, [&] {
    size_t seen = 0;
    for (const auto& c : calls_) {
      if (c.method != method || (pred && !pred(c))) continue;
      // The count goes up after the comparison: with `skip` 1 the first match compares 0 and is
      // passed over, the second compares 1 and is returned.
      if (seen++ == skip) {
        found = c;
        return true;
      }
    }
    return false;
  });
  if (!ok) ADD_FAILURE() << "no call of " << method << " came";
  return found;
}

// `n` is the total since the stub was made, not a number of new polls; to wait for one more, pass
// Polls() + 1.
bool TelegramStub::WaitForPolls(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 30s, [&] { return polls_ >= n; });
}

size_t TelegramStub::Polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

size_t TelegramStub::Conflicts() const {
  std::lock_guard lock(mu_);
  return conflicts_;
}

size_t TelegramStub::Downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

// Requests with a bad path, a wrong token or unreadable JSON return early and are never recorded,
// so Calls does not show them.
HttpResponse TelegramStub::Handle(const HttpRequest& req) {
  const std::string file_prefix = "/file/bot" + token_ + "/";
  if (base::StartsWith(req.path, file_prefix)) {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so a download that ends in 404 counts as well.
    ++downloads_;
    auto it = files_.find(req.path.substr(file_prefix.size()));
    if (it == files_.end()) return HttpResponse::Text(404, "Not Found");
    return HttpResponse::Text(200, it->second, "application/octet-stream");
  }
  if (!base::StartsWith(req.path, "/bot")) return Refusal(404, "Not Found");
  // Drops "/bot", leaving "<token>/<method>" to be split at the first slash.
  std::string rest = req.path.substr(4);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return Refusal(404, "Not Found");
  if (rest.substr(0, slash) != token_) return Refusal(401, "Unauthorized");
  std::string method = rest.substr(slash + 1);

  TelegramCall call{.method = method};
  if (base::StartsWith(base::ToLower(req.Header("content-type")), "application/json")) {
    auto doc = base::json::Parse(req.body);
    if (!doc || !doc->is_object()) return Refusal(400, "Bad Request: can't parse JSON object");
    call.params = std::move(*doc);
  } else if (auto form = ParseFormData(req)) {
    for (auto& f : *form) {
      // A part without a filename is a plain field and stays a string, even for ids; IntParam
      // exists to read such values as numbers.
      if (f.filename.empty()) {
        call.params[f.name] = f.value;
      } else {
        call.files.push_back(std::move(f));
      }
    }
  }
  // Query parameters are applied last, so they replace body parameters of the same name.
  if (auto q = req.query; !q.empty()) {
    for (const auto& pair : base::Split(q, "&")) {
      size_t eq = pair.find('=');
      if (eq != std::string::npos) call.params[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }

  // Refused as the service refuses them: a text over 4,096 characters (UTF-16 units;
  // counted here before the HTML is parsed), or HTML that does not parse.
  std::optional<HttpResponse> refusal;
  if (method == "sendMessage" || method == "editMessageText") {
    const std::string text = base::json::GetString(call.params, "text");
    size_t units = 0;
    // Each byte that is not a UTF-8 continuation byte adds one, and a lead byte of a four-byte
    // character adds another for its surrogate pair. "é" (2 bytes) counts 1 and "👍" (4 bytes)
    // counts 2, so 2,048 thumbs just fit and 2,049 do not.
    for (unsigned char c : text) units += ((c & 0xC0) != 0x80) + (c >= 0xF0);
    if (units > 4096) {
      refusal = Refusal(400, "Bad Request: message is too long");
    } else if (base::json::GetString(call.params, "parse_mode") == "HTML") {
      if (std::string why = TelegramHTMLFault(text); !why.empty()) {
        refusal = Refusal(400, "Bad Request: can't parse entities: " + why);
      }
    }
    call.refused = refusal.has_value();
  }

  int64_t wait_ms = 0;
  int64_t offset = 0;
  {
    std::lock_guard lock(mu_);
    std::optional<HttpResponse> failure;
    // A text already refused on its own merits skips this, so it does not use up one of the
    // scripted `times`.
    if (method != "getUpdates" && !refusal) {
      const std::string text = call.params.value("text", "");
      for (auto& f : text_failures_) {
        if (f.times == 0 || f.method != method || f.text != text) continue;
        --f.times;
        failure = f.response;
        call.refused = true;
        break;
      }
    }
    if (method == "getUpdates") {
      // Counted before any failure is applied, so polls answered with 502 or a scripted error
      // count too.
      ++polls_;
      // The wait is in milliseconds and capped: a timeout of 30 gives 2000, a timeout of 1 gives
      // 1000.
      wait_ms = at_once_ ? 0 : std::min<int64_t>(IntParam(call.params, "timeout", 0), 2) * 1000;
      offset = IntParam(call.params, "offset", 0);
      // Comes before the FailNext queue, so answers scripted for getUpdates stay queued while
      // polls are down.
      if (polls_down_) {
        cv_.notify_all();
        return Refusal(502, "Bad Gateway");
      }
    } else {
      // Recorded before the failures are answered, so a test sees failed calls as well. A failure
      // returns before numbering and leaves message_id at 0.
      calls_.push_back(call);
    }
    if (failure) {
      cv_.notify_all();
      return *failure;
    }
    if (refusal) {
      cv_.notify_all();
      return *refusal;
    }
    // Checked last, so a call refused above leaves the FailNext answer for a later call.
    if (auto it = failures_.find(method); it != failures_.end() && !it->second.empty()) {
      HttpResponse r = std::move(it->second.front());
      it->second.pop_front();
      cv_.notify_all();
      return r;
    }
    // Only a send that gets this far takes a number, so failed sends leave no gap: the first
    // success is 1000, the next 1001.
    if (method == "sendMessage" || method == "sendPhoto" || method == "sendVoice") {
      call.message_id = next_message_++;
    } else {
      call.message_id = IntParam(call.params, "message_id", 0);
    }
    // The last record is this call only because the mutex has been held since it was added.
    if (method != "getUpdates") calls_.back().message_id = call.message_id;
  }
  // The lock is released by now, which Answer needs, since it locks the same mutex for getUpdates
  // and getFile.
  cv_.notify_all();
  return Answer(method, call, wait_ms, offset);
}

HttpResponse TelegramStub::Answer(const std::string& method, const TelegramCall& call, int64_t poll_wait_ms,
                                  int64_t offset) {
  const Json& p = call.params;
  if (method == "getMe") return Ok({{"id", 999}, {"is_bot", true}, {"first_name", "Stub"}, {"username", "stub_bot"}});
  if (method == "getUpdates") {
    std::unique_lock lock(mu_);
    // As the service does: a poll still held when another comes is ended with 409.
    const uint64_t generation = ++poll_generation_;
    // Wakes an older held poll so it sees the new generation: if it took 1 and this one took 2, it
    // stops waiting and answers 409.
    cv_.notify_all();
    // The check also prunes: the offset confirms everything below it, so offset 6 drops update 5
    // and keeps 6. Pruning inside the wait means an update pushed meanwhile with too low an id is
    // dropped and does not end the poll.
    auto ready = [&] {
      while (!updates_.empty() && updates_.front().value("update_id", int64_t{0}) < offset) updates_.pop_front();
      return stopping_ || !updates_.empty() || poll_generation_ != generation;
    };
    cv_.wait_for(lock, std::chrono::milliseconds(poll_wait_ms), ready);
    ready();
    // Tested before the updates are read, so a replaced poll gets 409 even when updates are
    // queued, and they remain for the newer poll.
    if (poll_generation_ != generation) {
      ++conflicts_;
      cv_.notify_all();
      return Refusal(409, "Conflict: terminated by other getUpdates request; make sure that only one bot instance is "
                          "running");
    }
    Json out = Json::array();
    // A limit outside 1 to 100 is pulled to the nearer end: 0 becomes 1 and 500 becomes 100.
    const int64_t limit = std::clamp<int64_t>(IntParam(p, "limit", 100), 1, 100);
    // Updates are copied, not removed, so a poll that repeats its offset gets them again. After a
    // timeout the array is empty, which is still a successful answer.
    for (const auto& u : updates_) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(u);
    }
    // This delivery still goes out; the polls after it fail in Handle. An empty answer leaves the
    // failure armed.
    if (!out.empty() && drop_after_delivery_) {
      drop_after_delivery_ = false;
      polls_down_ = true;
    }
    return Ok(std::move(out));
  }
  if (method == "getFile") {
    std::lock_guard lock(mu_);
    auto it = file_paths_.find(base::json::GetString(p, "file_id"));
    if (it == file_paths_.end()) return Refusal(400, "Bad Request: invalid file_id");
    return Ok({{"file_id", it->first}, {"file_unique_id", "u"}, {"file_path", it->second}});
  }
  // Returns the message as sent or edited: a send carries its new id, an edit the id it named.
  if (method == "sendMessage" || method == "sendPhoto" || method == "sendVoice" || method == "editMessageText") {
    const int64_t id = call.message_id;
    Json msg = {{"message_id", id}, {"date", 1700000000}, {"chat", Chat(IntParam(p, "chat_id", 0))}};
    if (p.contains("text")) msg["text"] = p["text"];
    return Ok(std::move(msg));
  }
  // Every other method succeeds with a plain true, even a name the service does not have, so a
  // test must check Calls to catch a wrong one.
  return Ok(true);
}

}  // namespace quorvane::test
