// The Telegram Bot API client: method calls with JSON or multipart parameters, file
// downloads, and long polling that hands every update to a handler on a task of its own
// (the updates of one chat one after another, in the order they came).
//
//   auto api = telegram::Api::New(ctx, token, &handler);  // checks the token with getMe
//   if (!api) return Fail(api.error());                    // "telegram getMe: 401 Unauthorized"
//   auto sent = (*api)->Call(ctx, "sendMessage", {{"chat_id", 42}, {"text", "hi"}});
//   (*api)->Poll(ctx);                                     // until ctx ends
//
// The token is part of every request's address, so it never appears in an error: a
// failure names the method ("telegram sendMessage: ...") and the transport's reason, and
// the token is blanked out of any text that carries it anyway. The address of the service
// is https, or http to a loopback host (tests); redirects stay on that origin.
//
// Rate limits: an answer 429 is waited out (the answer's "retry_after", else its
// Retry-After header) and the request sent again, at most 3 times and only while the
// waits add up to no more than 60 s; then the 429 is the call's error. Polling: a failed
// poll goes to the handler's HandleError, then polling pauses 1 s, doubling up to 30 s,
// until a poll succeeds; an empty answer that comes back before the poll's time is up
// (a service that does not hold polls open) is followed by a short pause, so polling
// never spins.
//
// Thread-safe: calls may run from several tasks at once, and while polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::telegram {

inline constexpr std::string_view kDefaultApiURL = "https://api.telegram.org";
// The setting that points the bot at another Bot API server.
inline constexpr std::string_view kApiURLVariable = "QUORVANE_TELEGRAM_API_URL";

// Downloads are cut off beyond these.
inline constexpr size_t kMaxDownloadBytes = size_t{20} << 20;
inline constexpr std::chrono::seconds kDownloadTimeout{60};

// Where the client sends what polling brings.
class UpdateHandler {
 public:
  virtual ~UpdateHandler() = default;
  // One update (the service's JSON object). Runs on a task of its own, after the earlier
  // updates of its chat and at the same time as those of other chats; its context ends
  // when polling ends, and polling waits for it.
  virtual void HandleUpdate(const base::Context& ctx, const base::Json& update) = 0;
  // A failed poll.
  virtual void HandleError(const base::Error& err) = 0;
};

struct ApiOptions {
  std::string base_url;                               // empty: ApiURL()
  std::chrono::milliseconds request_timeout{10'000};  // every request but downloads
  std::chrono::milliseconds poll_timeout{10'000};     // polls ask the service to wait 1 s less
  std::chrono::milliseconds check_timeout{5'000};     // the getMe check at creation
};

// One file for Upload.
struct FileUpload {
  std::string field;  // the method's parameter ("photo", "voice")
  std::string name;   // the file name the service sees
  std::string content;
  std::string content_type;
};

class Api {
 public:
  // Checks the token with getMe (at most check_timeout); fails when the service refuses
  // it or cannot be reached, or when the address is not allowed.
  [[nodiscard]] static base::Result<std::unique_ptr<Api>> New(const base::Context& ctx, std::string token,
                                                              UpdateHandler* handler, ApiOptions options = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The bot's own user, as getMe reported it.
  const base::Json& Me() const;
  // The address of the service, as requests go to it.
  const std::string& URL() const;

  // Calls a method with JSON parameters; the answer's "result".
  [[nodiscard]] base::Result<base::Json> Call(const base::Context& ctx, std::string_view method,
                                              const base::Json& params);
  // Calls a method as multipart form data: the parameters (strings, or JSON texts for
  // structured ones) and one file.
  [[nodiscard]] base::Result<base::Json> Upload(const base::Context& ctx, std::string_view method,
                                                const std::vector<std::pair<std::string, std::string>>& params,
                                                const FileUpload& file);
  // Fetches a file the service named in getFile's "file_path" into `local` (created or
  // truncated, owner-only), at most kMaxDownloadBytes within kDownloadTimeout. Fails with
  // "bad status: 404 Not Found" for an answer other than 200.
  [[nodiscard]] base::Status Download(const base::Context& ctx, std::string_view file_path,
                                      const std::filesystem::path& local);

  // Long-polls until the context ends; see the header comment. With `offset_file`, the
  // offset past the updates received is kept there before they are handled, and the
  // next poller starts from it: an update is handled once across restarts.
  void Poll(const base::Context& ctx, const std::filesystem::path& offset_file = {});

  struct Impl;

 private:
  explicit Api(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Bot API address: QUORVANE_TELEGRAM_API_URL when set, else the public service.
std::string ApiURL();

namespace detail {
// The wait a 429 answer asks for: its "parameters"."retry_after" (seconds), else the
// Retry-After header's; 1 s when it names none.
std::chrono::milliseconds RetryAfter(const std::string& body, std::optional<std::chrono::milliseconds> header);
// Every occurrence of `secret` in `text` replaced by "<token>" (nothing for an empty one).
std::string Redact(std::string_view text, std::string_view secret);
}  // namespace detail

}  // namespace quorvane::telegram
