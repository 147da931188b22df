/*
 * Turns method calls into requests to Discord's HTTP API and the answers into JSON or errors. The
 * route methods escape ids with Segment and mostly go through Impl::CallJson, which builds the
 * JSON body; the file upload builds a multipart form and goes straight to Impl::Send. Send is the
 * one place that adds the bot token, sets the limits, waits out rate limits and judges the status.
 * Rest::New checks the base address before a Rest exists, and after that the calls only read the
 * shared Impl.
 */
#include "discord/rest.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "livemode/bot_http.hpp"
#include "platform/http_client.hpp"
#include "version/version.hpp"

namespace quorvane::discord {

namespace http = platform::http;
using base::Json;
using namespace std::chrono_literals;

namespace {

// 16 shifted left by 20 is 16,777,216 bytes, or 16 MiB; Send sets it as the body limit of each
// request.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// An id or token as one path segment: anything but letters, digits, "-" and "_" is
// escaped, so a value can never reach another route ("..", "/", "?").
std::string Segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that those above 127 stay positive; a negative value would
  // index outside kHex. "a/b" becomes "a%2Fb", and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

namespace detail {

// The body is asked first, then the header, then one second is assumed. The body counts in seconds
// with fractions, and adding 0.5 rounds to the nearest millisecond: 0.0646 gives 64.6, then 65.1,
// cut to 65. A negative or non-numeric value falls through to the header.
std::chrono::milliseconds RetryAfter(const std::string& body, std::optional<std::chrono::milliseconds> header) {
  if (auto doc = base::json::Parse(body); doc && doc->is_object()) {
    if (const Json* v = base::json::Find(*doc, "retry_after"); v && v->is_number() && v->get<double>() >= 0) {
      return std::chrono::milliseconds(static_cast<int64_t>(v->get<double>() * 1000 + 0.5));
    }
  }
  if (header) return *header;
  return 1s;
}

}  // namespace detail

std::string ApiURL() { return livemode::ServiceURL(kApiURLVariable, kDefaultApiURL); }

struct Rest::Impl {
  std::string token;
  std::string base_url;
  RestOptions options;

  // `shown` is the route as errors name it (no secrets in it).
  base::Result<Json> Send(const base::Context& ctx, http::Request req, std::string_view shown) const {
    // Inserted in front, so headers the caller has set, such as Content-Type, are kept.
    req.headers.insert(req.headers.begin(),
                       {{"Authorization", "Bot " + token},
                        {"User-Agent", fmt::format("DiscordBot (quorvane, {})", version::Display())}});
    req.timeout = options.timeout;
    req.max_body = kMaxAnswerBytes;
    // The request carries the bot token, which must not follow a redirect to another host.
    req.redirects = http::RedirectPolicy::kSameOriginOnly;
    // Begins the error messages made below, for example "discord GET /gateway/bot". The
    // request_error callback holds it by reference and wraps the inner cause, when there is one,
    // in place of the outer error.
    const std::string name = fmt::format("discord {} {}", req.method, shown);
    auto resp = livemode::SendWaitingOutRateLimits(
        ctx, req,
        {.what = "Discord " + name,
         .retry_after = [](const http::Response& r) { return detail::RetryAfter(r.body, http::RetryAfterHeader(r)); },
         .request_error =
             [&name](const base::Error& err) { return base::Error::Wrap(name, err.cause() ? *err.cause() : err); }});
    if (!resp) return base::Fail(resp.error());
    if (resp->status >= 200 && resp->status < 300) {
      // Success without content gives a null JSON value, not an error, so callers that need fields
      // must expect null.
      if (resp->status == 204 || base::TrimSpace(resp->body).empty()) return Json();
      auto doc = base::json::Parse(resp->body);
      if (!doc) return base::Fail(base::Wrapf(doc.error(), "{}: {}", name, doc.error().message()));
      return std::move(*doc);
    }
    // A body with message "Missing Access" and code 50001 adds ": Missing Access (50001)" to the
    // status line. A body that is not a JSON object leaves the status line alone.
    std::string detail = http::StatusLine(resp->status);
    if (auto doc = base::json::Parse(resp->body); doc && doc->is_object()) {
      std::string message = base::json::GetString(*doc, "message");
      int64_t code = base::json::GetInt(*doc, "code");
      if (!message.empty()) detail += ": " + message;
      if (code != 0) detail += fmt::format(" ({})", code);
    }
    // The status is also part of the error code, as in "discord.403", so a caller can tell cases
    // apart without reading the text.
    return base::Fail(base::Error::WithCode(fmt::format("discord.{}", resp->status), name + ": " + detail));
  }

  base::Result<Json> CallJson(const base::Context& ctx, std::string_view method, const std::string& path,
                              const Json& body, std::string_view shown = {}) const {
    // A null `body` means no JSON is sent and no Content-Type is set. Errors name `path` unless
    // `shown` is given, so a path holding a secret needs `shown`.
    http::Request req;
    req.method = std::string(method);
    req.url = base_url + path;
    if (!body.is_null()) {
      req.headers = {{"Content-Type", "application/json"}};
      req.body = base::json::Dump(body);
    } else if (method != "GET") {
      req.body = "";
    }
    return Send(ctx, std::move(req), shown.empty() ? std::string_view(path) : shown);
  }
};

Rest::Rest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rest::~Rest() = default;

base::Result<std::unique_ptr<Rest>> Rest::New(std::string token, RestOptions options) {
  auto impl = std::make_unique<Impl>();
  // An address in the options takes precedence over ApiURL. It is read here, before `options` is
  // moved into the Impl below.
  auto url = livemode::CheckedServiceURL("discord", options.base_url.empty() ? ApiURL() : options.base_url);
  if (!url) return base::Fail(url.error());
  impl->token = std::move(token);
  impl->base_url = std::move(*url);
  impl->options = std::move(options);
  return std::unique_ptr<Rest>(new Rest(std::move(impl)));
}

base::Result<Json> Rest::Call(const base::Context& ctx, std::string_view method, std::string_view path,
                              const Json& body) {
  // The path is used as it comes, without Segment, so the caller escapes ids in it; it also
  // appears in error messages.
  return impl_->CallJson(ctx, method, std::string(path), body);
}

base::Result<std::string> Rest::GatewayURL(const base::Context& ctx) {
  auto got = impl_->CallJson(ctx, "GET", "/gateway/bot", Json());
  if (!got) return base::Fail(got.error());
  std::string url = base::json::GetString(*got, "url");
  // A successful answer without an address is turned into an error here, so that a caller never
  // tries to connect to an empty one.
  if (url.empty()) return base::Fail("discord GET /gateway/bot: the answer names no gateway");
  return url;
}

base::Result<Json> Rest::CreateMessage(const base::Context& ctx, std::string_view channel_id, const Json& message) {
  return impl_->CallJson(ctx, "POST", "/channels/" + Segment(channel_id) + "/messages", message);
}

base::Result<Json> Rest::CreateMessageWithFile(const base::Context& ctx, std::string_view channel_id,
                                               const Json& message, const Attachment& file) {
  // A message that is not an object is replaced by an empty one, and any "attachments" it had are
  // overwritten. Id 0 ties the entry to the form part named "files[0]", so the two numbers must
  // agree.
  Json payload = message.is_object() ? message : Json::object();
  payload["attachments"] = Json::array({{{"id", 0}, {"filename", file.name}}});
  auto form = http::MultipartForm(
      {{.name = "payload_json", .value = base::json::Dump(payload), .content_type = ""},
       {.name = "files[0]", .value = file.content, .filename = file.name, .content_type = file.content_type}});
  http::Request req;
  req.method = "POST";
  const std::string path = "/channels/" + Segment(channel_id) + "/messages";
  req.url = impl_->base_url + path;
  // The content type has to come from the form, because it names the boundary that separates the
  // parts in the body.
  req.headers = {{"Content-Type", form.content_type}};
  req.body = std::move(form.body);
  return impl_->Send(ctx, std::move(req), path);
}

base::Result<Json> Rest::EditMessage(const base::Context& ctx, std::string_view channel_id, std::string_view message_id,
                                     const Json& message) {
  return impl_->CallJson(ctx, "PATCH", "/channels/" + Segment(channel_id) + "/messages/" + Segment(message_id),
                         message);
}

base::Status Rest::TriggerTyping(const base::Context& ctx, std::string_view channel_id) {
  auto got = impl_->CallJson(ctx, "POST", "/channels/" + Segment(channel_id) + "/typing", Json());
  if (!got) return base::Fail(got.error());
  return base::Ok();
}

base::Result<Json> Rest::GetChannel(const base::Context& ctx, std::string_view channel_id) {
  return impl_->CallJson(ctx, "GET", "/channels/" + Segment(channel_id), Json());
}

base::Result<Json> Rest::StartThread(const base::Context& ctx, std::string_view channel_id, const Json& thread) {
  return impl_->CallJson(ctx, "POST", "/channels/" + Segment(channel_id) + "/threads", thread);
}

base::Result<Json> Rest::CreateCommand(const base::Context& ctx, std::string_view application_id,
                                       std::string_view guild_id, const Json& command) {
  std::string path = "/applications/" + Segment(application_id);
  // Without a guild the command is registered for the whole application:
  // "/applications/1/commands" instead of "/applications/1/guilds/2/commands".
  if (!guild_id.empty()) path += "/guilds/" + Segment(guild_id);
  return impl_->CallJson(ctx, "POST", path + "/commands", command);
}

base::Status Rest::InteractionRespond(const base::Context& ctx, std::string_view interaction_id,
                                      std::string_view interaction_token, const Json& response) {
  const std::string id = Segment(interaction_id);
  // The interaction token is part of the real path, so errors get a second form of the route with
  // ":token" in its place.
  auto got = impl_->CallJson(ctx, "POST", "/interactions/" + id + "/" + Segment(interaction_token) + "/callback",
                             response, "/interactions/" + id + "/:token/callback");
  if (!got) return base::Fail(got.error());
  return base::Ok();
}

}  // namespace quorvane::discord
