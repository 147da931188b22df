/*
 * Calls Telegram bot methods over HTTP and runs the long-polling loop that feeds updates to a
 * handler. A method call builds a request, sends it through the rate-limit waiting helper and
 * decodes the answer into its "result" or an error; file downloads bypass that path and check the
 * response themselves. New makes a getMe call before it hands out an object, so an existing Api
 * has had its token accepted once. The token is part of each request address, which is why error
 * texts are unwrapped and redacted before they leave. Poll stores the next offset before it hands
 * out updates, then runs them as jobs ordered per chat.
 */
#include "telegram/api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/job_pool.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "livemode/bot_http.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"

namespace quorvane::telegram {

namespace http = platform::http;
using base::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff = 1s;
constexpr std::chrono::milliseconds kMaxBackoff = 30s;
// The pause after an empty poll that came back at once.
constexpr std::chrono::milliseconds kEarlyEmptyPause = 100ms;
// 16 shifted left by 20 is 16 MiB, the cap on the body of a method's answer. Downloads have a
// limit of their own.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// The chat an update belongs to ("chat:<id>"), empty when it names none: the chat of its
// message, of the message a button press belongs to, or of a reaction.
std::string ChatOf(const Json& update) {
  for (const char* kind : {"message", "edited_message", "channel_post", "callback_query", "message_reaction"}) {
    const Json* part = base::json::Find(update, kind);
    if (!part || !part->is_object()) continue;
    // A button press has no chat of its own; it sits one level deeper, in the message the button
    // belongs to. A press without that message gives an empty name, and Poll then runs it
    // unordered.
    if (std::string_view(kind) == "callback_query") {
      part = base::json::Find(*part, "message");
      if (!part || !part->is_object()) return "";
    }
    const Json* chat = base::json::Find(*part, "chat");
    if (!chat || !chat->is_object() || !chat->contains("id")) return "";
    // The id is taken as its JSON text, so chat -1001 becomes "chat:-1001" without converting the
    // number.
    return "chat:" + base::json::Dump((*chat)["id"]);
  }
  return "";
}

}  // namespace

namespace detail {

std::chrono::milliseconds RetryAfter(const std::string& body, std::optional<std::chrono::milliseconds> header) {
  if (auto doc = base::json::Parse(body); doc && doc->is_object()) {
    if (const Json* params = base::json::Find(*doc, "parameters"); params && params->is_object()) {
      // The body's value goes first, then the header, then one second. It is given in seconds and
      // may have a fraction: 2.5 becomes 2500 ms. A negative or non-numeric value falls through to
      // the header.
      if (const Json* v = base::json::Find(*params, "retry_after"); v && v->is_number() && v->get<double>() >= 0) {
        return std::chrono::milliseconds(static_cast<int64_t>(v->get<double>() * 1000));
      }
    }
  }
  if (header) return *header;
  return 1s;
}

std::string Redact(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  return base::ReplaceAll(text, secret, "<token>");
}

}  // namespace detail

std::string ApiURL() { return livemode::ServiceURL(kApiURLVariable, kDefaultApiURL); }

struct Api::Impl {
  std::string token;
  std::string base_url;  // without a final "/"
  // Borrowed, so it has to outlive Poll. It may be null: updates are then still fetched and the
  // offset moves past them, but nothing handles them.
  UpdateHandler* handler = nullptr;
  ApiOptions options;
  Json me;

  // A request failure named by the method only: the address carries the token.
  base::Error RequestError(std::string_view what, const base::Error& err) const {
    // The cause is used in place of the outer error, whose message can name the address.
    const base::Error& cause = err.cause() ? *err.cause() : err;
    // Wrapping would keep the cause, token included, reachable from the new error. A cause that
    // mentions the token is therefore flattened into redacted text with only its kind kept. The
    // test for an empty token matters because an empty string is found in every message.
    if (cause.message().find(token) != std::string::npos && !token.empty()) {
      return base::Error(fmt::format("telegram {}: {}", what, detail::Redact(cause.message(), token)), cause.kind());
    }
    return base::Error::Wrap(fmt::format("telegram {}", what), cause);
  }

  base::Result<Json> Decode(std::string_view method, const http::Response& resp) const {
    auto doc = base::json::Parse(resp.body);
    if (!doc || !doc->is_object()) {
      if (resp.status != 200) return base::Fail(fmt::format("telegram {}: {}", method, http::StatusLine(resp.status)));
      return base::Fail(fmt::format("telegram {}: the answer is not a JSON object", method));
    }
    // Success needs both "ok" and status 200. A successful answer without "result" yields a null
    // value, not a failure.
    if (base::json::GetBool(*doc, "ok") && resp.status == 200) {
      const Json* result = base::json::Find(*doc, "result");
      return result ? *result : Json();
    }
    // The service's own code is preferred over the HTTP status. With error_code 403 and
    // description "Forbidden", a sendMessage call fails with code "telegram.403" and the text
    // "telegram sendMessage: Forbidden (403)".
    int64_t code = base::json::GetInt(*doc, "error_code", resp.status);
    std::string desc = detail::Redact(base::json::GetString(*doc, "description"), token);
    if (desc.empty()) desc = http::StatusLine(static_cast<int>(code));
    return base::Fail(base::Error::WithCode(fmt::format("telegram.{}", code),
                                            fmt::format("telegram {}: {} ({})", method, desc, code)));
  }

  // Sends the request, waiting out rate limits; the decoded "result".
  base::Result<Json> Send(const base::Context& ctx, std::string_view method, const http::Request& req) const {
    auto resp = livemode::SendWaitingOutRateLimits(
        ctx, req,
        {.what = fmt::format("[TGBOT] {}", method),
         .retry_after = [](const http::Response& r) { return detail::RetryAfter(r.body, http::RetryAfterHeader(r)); },
         .request_error = [&](const base::Error& err) { return RequestError(method, err); }});
    if (!resp) return base::Fail(resp.error());
    return Decode(method, *resp);
  }

  http::Request MethodRequest(std::string_view method) const {
    http::Request req;
    req.method = "POST";
    req.url = base_url + "/bot" + token + "/" + std::string(method);
    req.timeout = options.request_timeout;
    req.max_body = kMaxAnswerBytes;
    // Redirects stay within the origin of `base_url`, so parameters and uploaded content are not
    // sent on to another host.
    req.redirects = http::RedirectPolicy::kSameOriginOnly;
    return req;
  }

  base::Result<Json> Call(const base::Context& ctx, std::string_view method, const Json& params,
                          std::chrono::milliseconds timeout) const {
    http::Request req = MethodRequest(method);
    // Replaces the default from MethodRequest, since getUpdates and the getMe check run with
    // timeouts of their own.
    req.timeout = timeout;
    req.headers = {{"Content-Type", "application/json"}};
    // Null parameters are sent as an empty object, because dumping them directly would make the
    // body the text `null`.
    req.body = base::json::Dump(params.is_null() ? Json::object() : params);
    return Send(ctx, method, req);
  }
};

Api::Api(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Api::~Api() = default;

base::Result<std::unique_ptr<Api>> Api::New(const base::Context& ctx, std::string token, UpdateHandler* handler,
                                            ApiOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->token = std::move(token);
  impl->handler = handler;
  auto url = livemode::CheckedServiceURL("telegram", options.base_url.empty() ? ApiURL() : options.base_url);
  if (!url) return base::Fail(url.error());
  impl->base_url = std::move(*url);
  impl->options = options;
  // Runs on the bare Impl before an Api exists, so a refused token or unreachable service makes
  // New fail. The token, address and options have to be set by now, as the call reads them.
  auto me = impl->Call(ctx, "getMe", Json::object(), options.check_timeout);
  if (!me) return base::Fail(me.error());
  impl->me = std::move(*me);
  return std::unique_ptr<Api>(new Api(std::move(impl)));
}

const Json& Api::Me() const { return impl_->me; }
const std::string& Api::URL() const { return impl_->base_url; }

base::Result<Json> Api::Call(const base::Context& ctx, std::string_view method, const Json& params) {
  return impl_->Call(ctx, method, params, impl_->options.request_timeout);
}

base::Result<Json> Api::Upload(const base::Context& ctx, std::string_view method,
                               const std::vector<std::pair<std::string, std::string>>& params, const FileUpload& file) {
  std::vector<http::FormPart> parts;
  parts.reserve(params.size() + 1);
  for (const auto& [name, value] : params) parts.push_back({.name = name, .value = value});
  parts.push_back(
      {.name = file.field, .value = file.content, .filename = file.name, .content_type = file.content_type});
  auto form = http::MultipartForm(parts);
  http::Request req = impl_->MethodRequest(method);
  // The content type comes from the finished form because it carries the boundary that separates
  // the parts in the body.
  req.headers = {{"Content-Type", form.content_type}};
  req.body = std::move(form.body);
  return impl_->Send(ctx, method, req);
}

base::Status Api::Download(const base::Context& ctx, std::string_view file_path, const std::filesystem::path& local) {
  http::Request req;
  req.url = impl_->base_url + "/file/bot" + impl_->token + "/" + std::string(file_path);
  req.timeout = kDownloadTimeout;
  req.max_body = kMaxDownloadBytes;
  req.redirects = http::RedirectPolicy::kSameOriginOnly;
  // Sent directly rather than through Send, so a rate-limit answer is not waited out and ends as a
  // bad status below.
  auto resp = http::Do(ctx, req);
  if (!resp) {
    const base::Error& cause = resp.error().cause() ? *resp.error().cause() : resp.error();
    return base::Fail(base::Error(detail::Redact(cause.message(), impl_->token), cause.kind()));
  }
  if (resp->status != 200) return base::Fail("bad status: " + http::StatusLine(resp->status));
  // The size and body checks come before the write, so a cut or broken transfer never reaches
  // `local`. The shift by 20 turns bytes into MiB for the message.
  if (resp->truncated) return base::Fail(fmt::format("file larger than {} MiB", kMaxDownloadBytes >> 20));
  if (resp->body_error) {
    return base::Fail(base::Error(detail::Redact(resp->body_error->message(), impl_->token), resp->body_error->kind()));
  }
  return platform::WriteFile(local, resp->body, 0600);
}

namespace {

// The offset kept in `file` by an earlier poller of the bot: 0 when there is none.
int64_t SavedOffset(const std::filesystem::path& file) {
  if (file.empty()) return 0;
  auto text = platform::ReadFile(file);
  if (!text) return 0;
  int64_t offset = 0;
  const std::string_view digits = base::TrimSpace(*text);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  // Only a complete, non-negative number counts; text such as "12a" gives 0. Poll then sends no
  // offset, and the service starts from its earliest unconfirmed update.
  if (ec != std::errc() || end != digits.data() + digits.size() || offset < 0) return 0;
  return offset;
}

}  // namespace

void Api::Poll(const base::Context& ctx, const std::filesystem::path& offset_file) {
  base::TaskGroup updates("telegram updates", ctx);
  base::JobPool handlers(updates, "telegram update");
  // The service is asked to answer one second before the client gives up, so a quiet poll ends as
  // an empty list instead of a timeout. A 30 s poll timeout sends 29; anything below one second is
  // clamped to 0.
  const auto wait = std::max(impl_->options.poll_timeout - 1s, std::chrono::milliseconds(0));
  const int64_t wait_secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  int64_t offset = SavedOffset(offset_file);
  auto backoff = kFirstBackoff;
  while (!ctx.Done()) {
    Json params = Json::object();
    if (offset != 0) params["offset"] = offset;
    params["timeout"] = wait_secs;
    const auto started = base::Clock::now();
    auto got = impl_->Call(ctx, "getUpdates", params, impl_->options.poll_timeout);
    // Checked before the result is used, so stopping is not reported as an error. Updates that
    // arrived just then are dropped before the offset moves, and the next poll gets them again.
    if (ctx.Done()) break;
    if (!got) {
      if (impl_->handler) impl_->handler->HandleError(got.error());
      if (!base::SleepContext(ctx, backoff)) break;
      // Repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds; one successful poll resets this
      // to 1.
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    size_t count = 0;
    if (got->is_array()) {
      // The offset past these updates is kept before any of them is handled: the service
      // forgets them only at the next poll, and a program stopped before that (or a poll
      // cut on its way) must not handle them again when it polls anew.
      const int64_t before = offset;
      for (const auto& update : *got) {
        const int64_t id = update.is_object() ? base::json::GetInt(update, "update_id", -1) : -1;
        // The offset is one past the highest id: updates 7, 8 and 9 make it 10. A missing id reads
        // as -1 and can't move it, since the offset is never negative.
        if (id >= offset) offset = id + 1;
      }
      if (offset != before && !offset_file.empty()) {
        // A failed write is only logged. Polling goes on with the offset in memory, and the file
        // is tried again when the offset next moves.
        if (auto st = platform::WriteFileAtomic(offset_file, std::to_string(offset), 0600); !st) {
          base::log::Warnf("telegram: failed to keep the update offset: {}", st.error().message());
        }
      }
      for (auto& update : *got) {
        if (!update.is_object()) continue;
        const int64_t id = base::json::GetInt(update, "update_id", -1);
        // One handled before (a service that sent it again): not again.
        if (id >= 0 && id < before) continue;
        ++count;
        if (!impl_->handler) continue;
        // One chat's updates are handled in the order they came, other chats' beside them.
        const std::string chat = ChatOf(update);
        // The update is moved into the job, so its chat has to be read before this line.
        auto job = [h = impl_->handler, u = std::move(update)](const base::Context& c) { h->HandleUpdate(c, u); };
        if (chat.empty()) {
          handlers.Run(std::move(job));
        } else {
          handlers.Run(chat, std::move(job));
        }
      }
    }
    // Keeps a service that ignores the requested wait from being polled in a tight loop. With a 29
    // s wait, an empty answer within 14.5 s causes the pause. Repeated old updates don't count as
    // news, so a poll of only those is slowed as well.
    if (count == 0 && base::Clock::now() - started < std::max(wait / 2, std::chrono::milliseconds(1s))) {
      if (!base::SleepContext(ctx, kEarlyEmptyPause)) break;
    }
  }
  // Jobs are cancelled and then joined before Poll returns, so none of them uses the borrowed
  // handler afterwards.
  updates.Cancel();
  updates.Join();
}

}  // namespace quorvane::telegram
