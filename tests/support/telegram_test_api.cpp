/*
 * Runs a Telegram emulator as a node child process and talks to it over local HTTP, so that a test
 * can play the user's side of a bot's chat. Start launches the script and waits for the output
 * line that carries the port; the calls after it are blocking POSTs through Impl::Post. Say, Edit
 * and Press put user updates in, while BotMessages and WaitBotMessage read the emulator's history
 * to see what the bot sent.
 */
#include "support/telegram_test_api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"

namespace quorvane::test {

using base::Json;
using namespace std::chrono_literals;

// The output callback appends to `out` under `mu`, and `cv` wakes Start, which waits for it.
// `port` has to be set before Post or url() is of use.
struct TelegramTestApi::Impl {
  std::unique_ptr<platform::Process> node;
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  int port = 0;

  // Gives a null Json, after failing the test, when the request fails or the body is not JSON. The
  // HTTP status is not looked at, so a refusal with a JSON body comes back like any other answer.
  Json Post(std::string_view route, const Json& body) {
    auto resp = platform::http::Do(base::Context(), {.method = "POST",
                                                     .url = fmt::format("http://127.0.0.1:{}/{}", port, route),
                                                     .headers = {{"Content-Type", "application/json"}},
                                                     .body = base::json::Dump(body),
                                                     .timeout = 10s});
    if (!resp) {
      ADD_FAILURE() << "telegram-test-api " << route << ": " << resp.error().message();
      return Json();
    }
    auto doc = base::json::Parse(resp->body);
    if (!doc) {
      ADD_FAILURE() << "telegram-test-api " << route << " answered " << resp->status << ": " << resp->body;
      return Json();
    }
    return *doc;
  }
};

TelegramTestApi::TelegramTestApi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TelegramTestApi::~TelegramTestApi() {
  if (impl_->node) {
    impl_->node->CloseStdin();
    impl_->node->Stop();
  }
}

std::unique_ptr<TelegramTestApi> TelegramTestApi::Start() {
  const std::filesystem::path modules = QV_NPM_MODULES;
  const std::filesystem::path script = std::filesystem::path(QV_TEST_SUPPORT_DIR) / "telegram_test_api" / "serve.js";
  // No test failure is recorded here, so the caller can skip; the later nullptr returns do record
  // one.
  if (!std::filesystem::exists(modules / "telegram-test-api") || !platform::LookPath("node")) return nullptr;
  auto impl = std::make_unique<Impl>();
  // The callback keeps this pointer after `impl` has moved into the returned object: a move
  // changes the owner, not the address of the Impl.
  Impl* raw = impl.get();
  platform::ProcessOptions o;
  o.args = {"node", script.string(), modules.string()};
  o.stdin_mode = platform::StdinMode::kPipe;
  o.kill_grace = 1s;
  o.on_stdout = [raw](std::string_view chunk) {
    std::lock_guard lock(raw->mu);
    raw->out.append(chunk);
    raw->cv.notify_all();
  };
  auto proc = platform::Process::Start(base::Context(), std::move(o));
  if (!proc) {
    ADD_FAILURE() << "telegram-test-api: " << proc.error().message();
    return nullptr;
  }
  impl->node = std::move(*proc);
  {
    std::unique_lock lock(impl->mu);
    // Output may come in pieces, so the wait is for a newline: "port 41" could be the start of
    // "port 41234\n". From that full line atoi starts after the five characters of "port " and
    // gives 41234.
    impl->cv.wait_for(lock, 30s, [&] { return impl->out.find('\n') != std::string::npos; });
    if (base::StartsWith(impl->out, "port ")) impl->port = std::atoi(impl->out.c_str() + 5);
  }
  if (impl->port <= 0) {
    ADD_FAILURE() << "telegram-test-api did not start: " << impl->out;
    return nullptr;
  }
  return std::unique_ptr<TelegramTestApi>(new TelegramTestApi(std::move(impl)));
}

std::string TelegramTestApi::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

namespace {

Json UserPart(const TelegramUser& u) {
  return {{"id", u.user_id}, {"first_name", "Test"}, {"username", u.username}, {"is_bot", false}};
}

Json ChatPart(const TelegramUser& u) {
  return {{"id", u.chat_id}, {"first_name", "Test"}, {"type", u.chat_id < 0 ? "group" : "private"}};
}

}  // namespace

void TelegramTestApi::Say(std::string_view token, const TelegramUser& user, std::string_view text,
                          const Json& fields) {
  Json message = {{"botToken", token},
                  {"date", base::UnixSeconds()},
                  {"from", UserPart(user)},
                  {"chat", ChatPart(user)},
                  {"text", text}};
  // Keys in `fields` replace those set above, so a caller can override "date" or "chat" too.
  if (fields.is_object()) message.update(fields);
  impl_->Post("sendMessage", message);
}

void TelegramTestApi::Edit(std::string_view token, const TelegramUser& user, int64_t message_id,
                           std::string_view text) {
  Say(token, user, text, {{"edit_of", message_id}});
}

void TelegramTestApi::Press(std::string_view token, const TelegramUser& user, std::string_view data,
                            int64_t message_id) {
  impl_->Post("sendCallback",
              {{"botToken", token},
               {"date", base::UnixSeconds()},
               {"from", UserPart(user)},
               {"message", {{"message_id", message_id}, {"from", UserPart(user)}, {"chat", ChatPart(user)}}},
               {"data", data}});
}

std::vector<Json> TelegramTestApi::BotMessages(std::string_view token, int64_t chat_id) {
  Json history = impl_->Post("getUpdatesHistory", {{"token", token}});
  std::vector<Json> out;
  const Json* items = base::json::Find(history, "result");
  if (!items || !items->is_array()) return out;
  for (const auto& item : *items) {
    const Json* msg = base::json::Find(item, "message");
    if (!msg || !msg->contains("chat_id")) continue;  // the users' own updates
    const Json& chat = (*msg)["chat_id"];
    // The id may be a JSON string or a number; as text, "42" and 42 both equal chat 42.
    std::string chat_text = chat.is_string() ? chat.get<std::string>() : base::json::Dump(chat);
    if (chat_text != std::to_string(chat_id)) continue;
    Json m = *msg;
    // The id sits beside the message in the history item; copied in, it can be handed to Press.
    m["message_id"] = base::json::GetInt(item, "messageId");
    out.push_back(std::move(m));
  }
  return out;
}

Json TelegramTestApi::WaitBotMessage(std::string_view token, int64_t chat_id,
                                     const std::function<bool(const Json&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round fetches the whole history again, so a message sent before this call counts, and
    // the oldest match wins.
    for (auto& m : BotMessages(token, chat_id)) {
      if (pred(m)) return m;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no such bot message in chat " << chat_id;
  return Json();
}

}  // namespace quorvane::test
