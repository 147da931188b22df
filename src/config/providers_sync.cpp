// The OpenRouter free-model sync and the provider key check.

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/providers.hpp"
#include "config/read_error.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"

namespace quorvane::config {
namespace {

using base::Json;
namespace http = platform::http;
using namespace std::chrono_literals;

constexpr auto kSyncTimeout = 3s;
constexpr auto kKeyCheckTimeout = 5s;
constexpr size_t kKeyCheckBodyLimit = 4096;

// Prices stay as the listing's text so that a missing one (empty) can be told apart from a real
// zero in IsFree.
struct ListedModel {
  std::string id;
  std::string name;
  int64_t context_length = 0;
  std::string prompt_price;
  std::string completion_price;
  std::vector<std::string> supported_parameters;
};

// Decodes the "data" array through one Reader whose errors are checked once at the end, so a field
// the Reader rejects fails the whole list instead of merging part of it. A body of JSON null gives
// an empty list. A null entry inside the array becomes a blank ListedModel, which the merge skips
// because its id is empty.
base::Result<std::vector<ListedModel>> DecodeModelList(const std::string& body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  std::vector<ListedModel> out;
  if (doc->is_null()) return out;
  base::json::Reader r;
  if (r.ExpectObject(*doc)) {
    r.List(*doc, "data", [&](const Json& e) {
      ListedModel m;
      if (!e.is_null() && r.ExpectObject(e)) {
        r.Field(e, "id", m.id);
        r.Field(e, "name", m.name);
        r.Field(e, "context_length", m.context_length);
        r.Object(e, "pricing", [&](const Json& pricing) {
          r.Field(pricing, "prompt", m.prompt_price);
          r.Field(pricing, "completion", m.completion_price);
        });
        r.Field(e, "supported_parameters", m.supported_parameters);
      }
      out.push_back(std::move(m));
    });
  }
  if (!r.ok()) return base::Fail(detail::ReadError(r, "model list"));
  return out;
}

// A decimal price text as a number; nullopt when it is not one.
std::optional<double> ParsePrice(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so one plus is stripped here. The next
  // check turns away "++1" and a lone "+".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "0.5x" stops at the x and yields nullopt, as does a number
  // out of range for double.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An id containing ":free" in any letter case is enough, whatever the prices say. Otherwise both
// prices must parse and equal zero: "0" with "0.000" is free, while "0" with an empty completion
// price is not.
bool IsFree(const ListedModel& m) {
  if (base::Contains(base::ToLower(m.id), ":free")) return true;
  auto prompt = ParsePrice(m.prompt_price);
  auto completion = ParsePrice(m.completion_price);
  return prompt && completion && *prompt == 0 && *completion == 0;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

void TrimSuffixFold(std::string& s, std::string_view suffix) {
  if (EndsWithFold(s, suffix)) s.resize(s.size() - suffix.size());
}

// One GET under `ctx`. Every failure, a body that broke off included, reads
// "GET <address without query>: <reason>".
base::Result<http::Response> Get(const base::Context& ctx, const http::Request& req) {
  // The Gemini key check carries the key in the query, so the address is cut down before it enters
  // an error text.
  std::string where = "GET " + http::RedactAddress(req.url);
  auto resp = http::Do(ctx, req);
  if (!resp) {
    // When the error has a cause, only that cause is kept, and `where` takes the place of the
    // outer text.
    const base::Error& err = resp.error();
    return base::Fail(base::Error::Wrap(where, err.cause() ? *err.cause() : err));
  }
  if (resp->body_error) return base::Fail(base::Error::Wrap(where, *resp->body_error));
  return resp;
}

// Takes the record by value and sets only the verdict, so the provider_id and checked_at filled in
// by the caller carry through.
ProviderKeyValidationResult Result(ProviderKeyValidationResult r, bool ok, std::string status, std::string message) {
  r.ok = ok;
  r.status = std::move(status);
  r.message = std::move(message);
  return r;
}

}  // namespace

// Takes mu_ twice, briefly to see whether there is anything to do and again for the merge, and
// holds it at neither point during the request, so readers are not held up by the network. A
// missing or disabled provider counts as success.
base::Status ProvidersManager::SyncOpenRouterFreeModels(const base::Context& ctx) {
  {
    std::shared_lock lk(mu_);
    auto it = catalog_.providers.find("openrouter");
    if (it == catalog_.providers.end() || !it->second.enabled) return {};
  }
  std::string url(base::TrimSpace(platform::env::Get("OPENROUTER_MODELS_URL")));
  if (url.empty()) url = addresses_.openrouter + "/api/v1/models";

  http::Request req;
  req.url = url;
  req.timeout = kSyncTimeout;
  auto resp = Get(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::Errorf("openrouter models returned HTTP {}", resp->status));
  }
  auto listed = DecodeModelList(resp->body);
  if (!listed) return base::Fail(listed.error());

  // The merge runs on the live list under the write lock, so a concurrent sync or
  // reader never sees a half-merged list.
  std::unique_lock lk(mu_);
  // Looked up again because the lock was released during the request, so the earlier iterator and
  // the enabled test no longer hold.
  auto it = catalog_.providers.find("openrouter");
  if (it == catalog_.providers.end() || !it->second.enabled) return {};
  std::vector<ModelConfig> models = it->second.models;
  std::unordered_map<std::string, size_t> index;
  // emplace keeps the first position when an id occurs twice in the catalogue, so the merge
  // updates the first such entry.
  for (size_t i = 0; i < models.size(); ++i) index.emplace(models[i].id, i);

  for (const auto& e : *listed) {
    // The merge only adds or fills in: catalogue models that the listing lacks, or lists as paid,
    // stay as they are.
    if (e.id.empty() || !IsFree(e)) continue;
    const std::string& name = !base::IsBlank(e.name) ? e.name : e.id;
    bool tools = false;
    for (const auto& p : e.supported_parameters) tools = tools || p == "tools";
    if (auto found = index.find(e.id); found != index.end()) {
      ModelConfig& m = models[found->second];
      if (base::IsBlank(m.name)) m.name = name;
      // Catalogue values win over listed ones, and only blanks are filled: a window of 32000 stays
      // when the listing says 131072, while 0 becomes 131072. The free flag and access mode are
      // overwritten, and tool support can be switched on but not off.
      if (m.context_window == 0) m.context_window = e.context_length;
      m.free = true;
      m.access_mode = "free";
      if (base::IsBlank(m.source)) m.source = "openrouter-live";
      m.supports_tools = m.supports_tools || tools;
      continue;
    }
    ModelConfig m;
    m.id = e.id;
    m.name = name;
    m.context_window = e.context_length;
    m.free = true;
    m.access_mode = "free";
    m.supports_tools = tools;
    m.source = "openrouter-live";
    // Must run before the push_back, which moves m away. models.size() is the position the new
    // entry is about to get, so a repeat of the id later in the listing updates this entry instead
    // of adding a second.
    index.emplace(m.id, models.size());
    models.push_back(std::move(m));
  }
  it->second.models = std::move(models);
  // Bumped after every merge, even one that changed nothing, so readers may rebuild needlessly but
  // do not miss a change.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

// Runs the sync before taking sync_mu_, so readers of the sync state do not wait for the network.
// When two syncs overlap, the one that records last determines the stored outcome.
base::Status ProvidersManager::RecordedSync(const base::Context& ctx) {
  base::Status st = SyncOpenRouterFreeModels(ctx);
  std::unique_lock lk(sync_mu_);
  sync_disabled_ = false;
  if (!st) {
    sync_error_ = st.error();
    catalog_error_ = st.error().message();
  } else {
    sync_error_.reset();
    catalog_error_.clear();
    // Set on success only, so after a failure it still holds the time of the last good sync.
    last_sync_ = base::SystemClock::now();
  }
  return st;
}

base::Status ProvidersManager::RefreshOpenRouterFreeModels(const base::Context& ctx) {
  {
    // Held through the whole sync, which is what makes concurrent first callers wait for its
    // outcome.
    std::lock_guard once(once_mu_);
    if (!first_sync_done_) {
      // The outcome is kept in sync_error_, read below.
      base::log::Dropped(RecordedSync(ctx), "OpenRouter model sync");
      // Set after a failure too, so later calls return the stored error without trying again;
      // ForceRefreshOpenRouterFreeModels is the way to retry.
      first_sync_done_ = true;
    }
  }
  std::shared_lock lk(sync_mu_);
  if (sync_error_) return base::Fail(*sync_error_);
  return {};
}

// Leaves first_sync_done_ alone, so the first RefreshOpenRouterFreeModels after it still runs a
// sync of its own.
base::Status ProvidersManager::ForceRefreshOpenRouterFreeModels(const base::Context& ctx) { return RecordedSync(ctx); }

// Records a state and leaves sync_error_ as it was, so it does not change what
// RefreshOpenRouterFreeModels returns. The next recorded sync clears the flag.
void ProvidersManager::MarkOpenRouterFreeModelSyncDisabled() {
  std::unique_lock lk(sync_mu_);
  sync_disabled_ = true;
  catalog_error_ = "Live sync disabled";
}

base::Result<std::string> ProvidersManager::KeyCheckURL(const std::string& id, const ProviderConfig& p,
                                                        const std::string& key) const {
  std::string addr(base::TrimSpace(p.base_url));
  if (addr.empty()) {
    const auto& a = addresses_;
    if (id == "xai") {
      addr = a.xai + "/v1";
    } else if (id == "openai") {
      addr = a.openai + "/v1";
    } else if (id == "minimax") {
      addr = a.minimax + "/v1";
    } else if (id == "mistral") {
      addr = a.mistral + "/v1";
    } else if (id == "anthropic") {
      addr = a.anthropic + "/v1";
    } else if (id == "openrouter") {
      addr = a.openrouter + "/api/v1";
    } else if (id == "zhipu" || id == "zhipu-coding") {
      addr = a.zhipu + "/api/paas/v4";
    } else if (id == "deepseek") {
      addr = a.deepseek;
    } else if (id == "gemini") {
      addr = a.gemini;
    } else {
      return base::Fail("Provider key check is not supported.");
    }
  }
  bool gemini = id == "gemini";
  std::string_view suffix = gemini ? "/v1beta/models" : "/models";

  // scheme "://" authority [path] [?query] [#fragment], with a non-empty host.
  base::Error invalid("Provider endpoint is invalid.");
  size_t sep = addr.find("://");
  if (sep == std::string::npos || sep == 0) return base::Fail(invalid);
  std::string_view scheme = std::string_view(addr).substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return base::Fail(invalid);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return base::Fail(invalid);
  }
  size_t auth_end = addr.find_first_of("/?#", sep + 3);
  std::string authority = addr.substr(sep + 3, auth_end == std::string::npos ? std::string::npos : auth_end - sep - 3);
  // User info before the last '@' is skipped only for the host test; the authority goes into the
  // result whole. A bare port such as ":8080" has no host and is refused.
  std::string host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host.front() == ':') return base::Fail(invalid);
  std::string path;
  if (auth_end != std::string::npos && addr[auth_end] == '/') {
    size_t path_end = addr.find_first_of("?#", auth_end);
    path = addr.substr(auth_end, path_end == std::string::npos ? std::string::npos : path_end - auth_end);
  }

  while (!path.empty() && path.back() == '/') path.pop_back();
  TrimSuffixFold(path, "/chat/completions");
  TrimSuffixFold(path, "/messages");
  if (gemini) {
    // The catalogue address of Gemini is its OpenAI-compatible path
    // (".../v1beta/openai"); the model list lives at ".../v1beta/models" of the host.
    TrimSuffixFold(path, "/openai");
    // Has to follow the "/openai" trim: "/v1beta/openai" shrinks to "/v1beta", then to nothing,
    // and the suffix makes it "/v1beta/models". In the other order "/v1beta" would survive and
    // appear twice.
    TrimSuffixFold(path, "/v1beta");
  }
  // A base address that already names the model list is kept, so the suffix is not doubled.
  if (!EndsWithFold(path, suffix)) path += suffix;

  std::string url = std::string(scheme) + "://" + authority + path;
  // Escaped so that characters such as '&' or '+' in a key keep their meaning within the query.
  if (gemini) url += "?key=" + http::QueryEscape(key);
  return url;
}

// Settles what it can without the network first: blank key, unknown or disabled provider,
// account-based provider, unusable address. Then it sends one request and judges by the status
// code alone; the body is not looked at.
ProviderKeyValidationResult ProvidersManager::ValidateProviderKey(const base::Context& ctx,
                                                                  const std::string& provider_id,
                                                                  const std::string& key_in) const {
  ProviderKeyValidationResult r;
  r.checked_at = base::UnixMilli();
  std::string id(base::TrimSpace(provider_id));
  std::string key(base::TrimSpace(key_in));
  r.provider_id = id;
  if (key.empty()) return Result(r, false, "no_key", "Enter an API key first.");

  std::optional<ProviderConfig> provider;
  {
    std::shared_lock lk(mu_);
    auto it = catalog_.providers.find(id);
    if (it != catalog_.providers.end() && it->second.enabled) {
      // Copies just the fields needed below, leaving out the model list, so the lock is released
      // before the request.
      ProviderConfig copy;
      copy.base_url = it->second.base_url;
      copy.key_source = it->second.key_source;
      copy.access_mode = it->second.access_mode;
      provider = std::move(copy);
    }
  }
  if (!provider) return Result(r, false, "unsupported", "Provider is not configured.");
  if (provider->key_source == "hosted" || provider->access_mode == "subscription") {
    return Result(r, false, "unsupported", "Vorn Account providers do not use BYOK API keys.");
  }

  // The catalogue lookup above used the id as written; from here on, the choice of address and
  // headers ignores letter case.
  std::string lower = base::ToLower(id);
  auto url = KeyCheckURL(lower, *provider, key);
  if (!url) return Result(r, false, "unsupported", url.error().message());

  http::Request req;
  req.url = *url;
  req.timeout = kKeyCheckTimeout;
  req.max_body = kKeyCheckBodyLimit;
  // The key travels in a header or the query: never follow a redirect to another host.
  req.redirects = http::RedirectPolicy::kSameOriginOnly;
  req.headers.emplace_back("Accept", "application/json");
  if (lower == "anthropic") {
    req.headers.emplace_back("x-api-key", key);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
  } else if (lower != "gemini") {
    req.headers.emplace_back("Authorization", "Bearer " + key);
  }
  // Nothing has been sent yet at this point. The test covers Gemini keys too, although they travel
  // in the query.
  if (!http::ValidHeaderValue(key)) return Result(r, false, "network_error", "Could not reach provider endpoint.");

  auto resp = Get(ctx, req);
  if (!resp) return Result(r, false, "network_error", "Could not reach provider endpoint.");
  long status = resp->status;
  if (status >= 200 && status <= 299) return Result(r, true, "valid", "Key connected.");
  if (status == 401 || status == 403) return Result(r, false, "unauthorized", "Provider rejected this API key.");
  if (status == 404 || status == 405) {
    return Result(r, false, "unsupported", "Provider key check is not supported for this endpoint.");
  }
  // Takes the remaining codes below 500, for example 400, as a refusal of the key; 500 and above,
  // such as 503, fall through to the network error.
  if (status < 500) return Result(r, false, "unauthorized", fmt::format("Provider returned HTTP {}.", status));
  return Result(r, false, "network_error", fmt::format("Provider returned HTTP {}.", status));
}

}  // namespace quorvane::config
