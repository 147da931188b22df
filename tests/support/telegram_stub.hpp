// A Telegram Bot API server for tests, on 127.0.0.1: getMe, long-polled getUpdates with
// offsets, the sending methods (JSON, form and multipart bodies), getFile and file
// downloads, and scripted failures (401 for another token, 409, 429, any answer). Strict
// as the service is: sendMessage and editMessageText are refused (400) for a text over
// 4,096 characters or HTML whose tags Telegram would not parse; refused calls are
// recorded, marked, and get no message id; and a poll that is still held when another
// poll comes (a second poller of the token) is ended with 409, "Conflict: terminated by
// other getUpdates request". Updates are written as the service writes them, also for
// group chats (negative ids), replies, forwards and edits.
//
//   test::TelegramStub tg;                                   // token test::kTelegramToken
//   ... point the bot at tg.url() ...
//   tg.PushUpdate(test::TelegramStub::Text(42, 7, "hello"));  // the next poll gets it
//   auto sent = tg.WaitFor("sendMessage");                   // the bot's answer
//   EXPECT_EQ(sent.params["text"], "hi");
//   tg.FailNext("getUpdates", 409, R"({"ok":false,"error_code":409,"description":"Conflict: ..."})");
//
// A poll waits until an update at or after its offset is queued, or for its "timeout"
// (at most 2 s here), so polling never spins. Updates stay queued until a later poll's
// offset passes them, as with the real service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/form_data.hpp"
#include "support/http_server.hpp"

namespace quorvane::test {

inline constexpr std::string_view kTelegramToken = "123456:TEST-token-secret";

struct TelegramCall {
  std::string method;
  base::Json params = base::Json::object();  // JSON body, or form fields as strings
  std::vector<FormField> files;              // multipart files
  bool refused = false;                      // answered 400 as the service would (or failed on purpose)
  // The id of the message a send made (numbered as the call is recorded, so calls made
  // at once keep the order of their ids); for an edit or delete, the message it names.
  int64_t message_id = 0;
};

class TelegramStub {
 public:
  explicit TelegramStub(std::string token = std::string(kTelegramToken));
  ~TelegramStub();
  TelegramStub(const TelegramStub&) = delete;
  TelegramStub& operator=(const TelegramStub&) = delete;

  std::string url() const { return server_.url(); }
  const std::string& token() const { return token_; }
  HttpServer& server() { return server_; }

  // Queues an update; one without "update_id" gets the next. Returns its id.
  int64_t PushUpdate(base::Json update);
  // Updates as the service writes them.
  static base::Json Text(int64_t chat_id, int64_t user_id, std::string_view text, std::string_view username = "u");
  // A text that replies to the message `replied_id` (one of the bot's, `replied_text`).
  static base::Json Reply(int64_t chat_id, int64_t user_id, std::string_view text, int64_t replied_id,
                          std::string_view replied_text = "");
  // A text another user (`author_id`) wrote, forwarded into the chat by `user_id`.
  static base::Json Forward(int64_t chat_id, int64_t user_id, std::string_view text, int64_t author_id);
  // The user's earlier message `message_id` edited to `text`.
  static base::Json Edited(int64_t chat_id, int64_t user_id, int64_t message_id, std::string_view text);
  static base::Json Press(int64_t chat_id, int64_t user_id, std::string_view data, int64_t message_id = 1);
  static base::Json Voice(int64_t chat_id, int64_t user_id, std::string_view file_id);
  static base::Json Reaction(int64_t chat_id, int64_t user_id, int64_t message_id);

  // The next call of `method` gets this answer (a JSON body) instead.
  void FailNext(std::string method, int status, std::string body, HttpHeaders headers = {});
  // The next `times` calls of `method` whose "text" is `text` get this answer (a JSON
  // body) instead; they are recorded as refused (no message comes of them).
  void FailText(std::string method, std::string text, size_t times, int status, std::string body);
  // The polls after the next one that delivers updates fail (502), as when the network
  // drops before the service hears they were received, until RestorePolls.
  void DropPollsAfterNextDelivery();
  void RestorePolls();
  // A file getFile reports under `file_id`, downloadable at its path unless not `served`.
  void AddFile(std::string file_id, std::string file_path, std::string content, bool served = true);
  // Polls are answered at once, as the npm emulator does (no long polls).
  void AnswerPollsAtOnce(bool on);

  // Every call but the polls, in order (optionally only those of one method).
  std::vector<TelegramCall> Calls(std::string_view method = {}) const;
  // Waits (at most 30 s; the test fails otherwise) for the `skip`+1-th call of `method`
  // for which `pred` holds, and returns it.
  TelegramCall WaitFor(std::string_view method, const std::function<bool(const TelegramCall&)>& pred = {},
                       size_t skip = 0);
  // Waits for `n` polls (30 s at most); false when they did not come.
  bool WaitForPolls(size_t n);
  size_t Polls() const;
  // The polls answered with 409 because a second poller came.
  size_t Conflicts() const;
  size_t Downloads() const;

 private:
  HttpResponse Handle(const HttpRequest& req);
  HttpResponse Answer(const std::string& method, const TelegramCall& call, int64_t poll_wait_ms, int64_t offset);

  std::string token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool at_once_ = false;
  int64_t next_update_ = 1;
  int64_t next_message_ = 1000;
  std::deque<base::Json> updates_;
  std::vector<TelegramCall> calls_;
  std::map<std::string, std::deque<HttpResponse>, std::less<>> failures_;
  struct TextFailure {
    std::string method;
    std::string text;
    size_t times = 0;
    HttpResponse response;
  };
  std::vector<TextFailure> text_failures_;
  bool drop_after_delivery_ = false;
  bool polls_down_ = false;
  std::map<std::string, std::string> file_paths_;  // file id -> path
  std::map<std::string, std::string> files_;       // path -> content
  size_t polls_ = 0;
  uint64_t poll_generation_ = 0;  // the newest poll; a held poll that is not it ends with 409
  size_t conflicts_ = 0;
  size_t downloads_ = 0;
  HttpServer server_;  // last: stopped first
};

}  // namespace quorvane::test
