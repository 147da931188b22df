// The settings and provider requests (settings_requests.hpp).
#include "server/settings_requests.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "agent/config.hpp"
#include "agent/sessions.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "host/host.hpp"
#include "livemode/controller.hpp"
#include "platform/env.hpp"
#include "provider/record.hpp"
#include "server/live_requests.hpp"
#include "server/payload.hpp"
#include "server/requests.hpp"
#include "safeguard/sandbox.hpp"
#include "server/settings_mask.hpp"

namespace quorvane::server {

using base::Json;
using detail::Sorted;

// Builds the masked form from byte positions, so a multi-byte character can be cut. The 11-byte
// "abcdefghijk" becomes "abcd...hijk", while the 10-byte "abcdefghij" becomes "***".
// KeepMaskedSecret compares against this exact text, so a change of format changes both what
// clients see and what counts as unchanged.
std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() <= 10) return "***";
  return fmt::format("{}...{}", secret.substr(0, 4), secret.substr(secret.size() - 4));
}

// Compares the sent text with a freshly computed mask. With "abcdefghijkl" stored, "abcd...ijkl"
// keeps the stored secret and any other text replaces it. An empty `sent` never equals the mask of
// a stored secret, so it passes through as empty, which is how a client clears a key or token.
std::string KeepMaskedSecret(const std::string& sent, const std::string& stored) {
  return !stored.empty() && sent == MaskSecret(stored) ? stored : sent;
}

namespace {

// A number from a JSON value, or nullopt; fractions are cut off.
std::optional<int64_t> WholeNumber(const Json& payload, std::string_view key) {
  // A missing key and a value that is not a number, such as "12" in quotes, both give nullopt, so
  // callers pick their fallback with value_or.
  const Json* v = base::json::Find(payload, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Infinity and NaN have no integer form and count as no number.
    if (!std::isfinite(d)) return std::nullopt;
    // Cuts toward zero: 12.9 gives 12 and -12.9 gives -12.
    return static_cast<int64_t>(std::trunc(d));
  }
  return v->get<int64_t>();
}

// The file's modification time and size; nullopt when it cannot be looked at.
std::optional<std::pair<std::filesystem::file_time_type, uintmax_t>> FileStamp(const std::filesystem::path& p) {
  // The error_code overloads report a missing or unreadable file through `ec` instead of throwing,
  // so callers only have to deal with nullopt.
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  // The size is part of the stamp, so an edit that leaves the modification time equal is still
  // noticed when the length differs.
  return std::make_pair(mtime, size);
}

// One settings record of the file form, by its key ("context", "auto_approval", ...).
Json RecordOf(const config::Settings& s, const char* key) {
  // Goes through the settings writer, so get_settings shows a record with the same spelling that
  // save_settings accepts back through the settings reader. A record the writer leaves out is
  // shown as an empty object.
  Json doc = config::SettingsToJson(s);
  const Json* v = base::json::Find(doc, key);
  return v ? *v : Json::object();
}

}  // namespace

namespace detail {

// The payload of save_settings: what was given, unmasked later.
struct SavePayload {
  // Throughout this struct nullopt means the client did not send the field, and the stored value
  // then stays. A field sent empty is a value of its own: it clears a token or an API key, but is
  // ignored for `provider` and `model`.
  std::optional<std::map<std::string, std::string>> api_keys;
  std::optional<std::string> provider, model, embedding_provider, embedding_model;
  std::optional<std::string> telegram_token, whisper_binary, whisper_model, discord_token, discord_application_id,
      discord_guild_id;
  std::optional<int64_t> telegram_chat_id, max_tokens;
  std::optional<std::vector<std::string>> discord_allowed_user_ids, discord_allowed_channel_ids;
  std::optional<bool> discord_require_mention, discord_text_mode, allow_remote_session_start, hide_training;
  // Records as the settings file spells them (read through the settings reader).
  std::optional<config::Settings> records;
  // Tell which records were really sent. `records` is a whole Settings object, so without these
  // flags the merge could not tell a sent record from one the client left out.
  bool has_context = false, has_auto_approval = false, has_mode_models = false, has_terminal = false;
  std::optional<double> temperature, top_p;
  std::optional<std::string> custom_instructions;
};

// What the merge found, for the steps after it.
struct SaveOutcome {
  provider::ProviderConfig before;       // the record before the merge
  config::LiveModeSettings stored_live;  // the live-mode settings before the merge
  // Set by MergeProvider when provider, model or API key differ from `before`; it decides whether
  // a running agent's client is swapped during the save.
  bool provider_changed = false;
  // Set by MergeLive for a changed bot token or whisper path or model. It triggers the restart of
  // live mode and is reported to the client as liveModeRestartRequired.
  bool live_credentials_changed = false;
  // Set only for a changed whisper binary or model, since a new bot token gives no reason to drop
  // the transcriber.
  bool drop_transcriber = false;
};

}  // namespace detail

namespace {

using detail::SaveOutcome;
using detail::SavePayload;

// Turns the payload into a SavePayload without touching any state, so a malformed request fails
// before anything is merged.
base::Result<SavePayload> DecodeSave(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  SavePayload p;
  // Three fields are accepted under two spellings. Each spelling is read into its own variable so
  // that the choice between them can be made after both have been type-checked.
  std::optional<double> top_p_a, top_p_b;
  std::optional<std::string> ci_a, ci_b;
  std::optional<bool> hide_a, hide_b;
  // The braced list is evaluated completely, in order, before the loop starts. All fields are
  // therefore read even when an early one fails, and the error returned is that of the first
  // failing entry in the list.
  for (auto st : {
           detail::ReadOptTextMap(*obj, "apiKeys", p.api_keys),
           detail::ReadOptText(*obj, "provider", p.provider),
           detail::ReadOptText(*obj, "model", p.model),
           detail::ReadOptText(*obj, "embeddingProvider", p.embedding_provider),
           detail::ReadOptText(*obj, "embeddingModel", p.embedding_model),
           detail::ReadOptText(*obj, "telegramToken", p.telegram_token),
           detail::ReadOptInt(*obj, "telegramChatId", p.telegram_chat_id),
           detail::ReadOptText(*obj, "whisperBinary", p.whisper_binary),
           detail::ReadOptText(*obj, "whisperModel", p.whisper_model),
           detail::ReadOptText(*obj, "discordToken", p.discord_token),
           detail::ReadOptText(*obj, "discordApplicationId", p.discord_application_id),
           detail::ReadOptText(*obj, "discordGuildId", p.discord_guild_id),
           detail::ReadOptTextList(*obj, "discordAllowedUserIds", p.discord_allowed_user_ids),
           detail::ReadOptTextList(*obj, "discordAllowedChannelIds", p.discord_allowed_channel_ids),
           detail::ReadOptBool(*obj, "discordRequireMention", p.discord_require_mention),
           detail::ReadOptBool(*obj, "discordTextMode", p.discord_text_mode),
           detail::ReadOptBool(*obj, "allowRemoteSessionStart", p.allow_remote_session_start),
           detail::ReadOptNumber(*obj, "temperature", p.temperature),
           detail::ReadOptNumber(*obj, "topP", top_p_a),
           detail::ReadOptNumber(*obj, "top_p", top_p_b),
           detail::ReadOptInt(*obj, "maxTokens", p.max_tokens),
           detail::ReadOptText(*obj, "customInstructions", ci_a),
           detail::ReadOptText(*obj, "custom_instructions", ci_b),
           detail::ReadOptBool(*obj, "hide_prompt_training_models", hide_a),
           detail::ReadOptBool(*obj, "hidePromptTrainingModels", hide_b),
       }) {
    if (!st) return base::Fail(st.error());
  }
  // The whole records, read by the settings reader (its keys, its types).
  Json records = Json::object();
  // Copies a record into `records` and sets its flag. A JSON null counts as not sent, so it leaves
  // the stored record alone.
  auto take = [&](const char* key, bool& has) {
    if (const Json* v = base::json::Find(*obj, key, true); v && !v->is_null()) {
      records[key] = *v;
      has = true;
    }
  };
  take("context", p.has_context);
  take("auto_approval", p.has_auto_approval);
  take("mode_models", p.has_mode_models);
  take("terminal", p.has_terminal);
  // With no record sent, `records` stays nullopt and the settings reader is not run. One bad
  // record fails the whole request here.
  if (!records.empty()) {
    auto read = config::SettingsFromJson(records);
    if (!read) return base::Fail(read.error());
    p.records = std::move(*read);
  }
  // The first spelling wins when both are present: topP 0.9 with top_p 0.5 gives 0.9. For the
  // training filter the snake_case name is the first one, for the other two the camelCase name.
  p.top_p = top_p_a ? top_p_a : top_p_b;
  p.custom_instructions = ci_a ? ci_a : ci_b;
  p.hide_training = hide_a ? hide_a : hide_b;
  return p;
}

}  // namespace

// `providers` may be null; methods that need a catalogue then make one through EnsureProviders,
// and the others skip the steps that use it. The start time comes from the steady clock, so a
// change of the wall clock does not distort the uptime in health checks.
SettingsRequests::SettingsRequests(const RequestBasis& basis, const BusySessions& busy,
                                   provider::ProviderConfig provider, config::ProvidersManager* providers)
    : basis_(basis),
      busy_(busy),
      provider_(std::move(provider)),
      providers_(providers),
      started_at_(std::chrono::steady_clock::now()) {}

SettingsRequests::~SettingsRequests() = default;

// The table is handed `this`, so this object must stay alive for as long as the routes can be
// dispatched.
void SettingsRequests::Register(RouteTable& routes) {
  routes.Add("health_check", this, &SettingsRequests::HandleHealth);
  routes.Add("get_settings", this, &SettingsRequests::HandleGetSettings);
  routes.Add("save_settings", this, &SettingsRequests::HandleSaveSettings);
  routes.Add("get_models", this, &SettingsRequests::HandleGetModels);
  routes.Add("validate_provider_key", this, &SettingsRequests::HandleValidateKey);
  routes.Add("set_vorn_access_token", this, &SettingsRequests::HandleVornToken);
}

// The configuration is shared, not copied: later saves write the merged provider and settings into
// this same object. Until one is set, those steps are skipped.
void SettingsRequests::SetAgentConfig(std::shared_ptr<agent::Config> config) {
  std::lock_guard lock(config_mu_);
  config_ = std::move(config);
}

// Notes which provider record the agent was built with. SyncAgentProvider compares against it, so
// an agent whose record is still current is not given a second client at its first run.
void SettingsRequests::AgentMade(const provider::ProviderConfig& provider) {
  std::lock_guard lock(settings_mu_);
  agent_provider_ = provider;
}

// Swaps the agent's client to the current provider record. The record is noted only after success,
// so after a failure the old one remains and SyncAgentProvider tries again at the next run.
base::Status SettingsRequests::ReloadAgentProvider(Agent& agent) {
  // Copied before settings_mu_ is taken, so config_mu_ and settings_mu_ are not held together
  // here.
  const provider::ProviderConfig pv = Provider();
  if (auto st = agent.ReloadProvider(pv); !st) return st;
  std::lock_guard lock(settings_mu_);
  agent_provider_ = pv;
  return base::Ok();
}

// The order matters. Edits of the settings file come in first, then CheckCredentials may fill in
// the key, API type and credential mode, then the agent is made if there is none, and last its
// client is compared with the completed record. Syncing before the credential check could leave
// the agent with a record lacking its key.
base::Result<std::shared_ptr<Agent>> SettingsRequests::AgentForRun() {
  ReloadChangedSettings();
  if (auto failure = CheckCredentials()) return base::Fail(*failure);
  auto agent = basis_.agents->LazyInitAgent();
  if (!agent) return base::Fail(fmt::format("Failed to initialize AI provider: {}", agent.error()));
  if (auto failure = SyncAgentProvider(**agent)) return base::Fail(*failure);
  return *agent;
}

SettingsRequests::IndexFlags SettingsRequests::Indexes() const {
  std::lock_guard lock(config_mu_);
  // Before a configuration is set the caller gets default flags instead of a failure.
  if (!config_) return {};
  return {.semantic = config_->EnableCodeIndex, .workspace = config_->Context.workspace_index_enabled};
}

// Returns a copy, so callers can make slow calls or take other locks without holding config_mu_.
provider::ProviderConfig SettingsRequests::Provider() const {
  std::lock_guard lock(config_mu_);
  return provider_;
}

// Returns nullopt when a run can go ahead, else the message for the user. It is more than a check:
// it updates credential mode, API type and a missing key in provider_, which AgentForRun then
// passes on to the agent.
std::optional<std::string> SettingsRequests::CheckCredentials() {
  std::lock_guard lock(config_mu_);
  auto& p = provider_;
  auto creds = provider::ResolveProviderCredentials(providers_, p.Provider, p.Model, p.APIKey);
  // Without a catalogue, or for a model it does not know, the mode and API type already in
  // provider_ stay as they are.
  if (providers_ && creds.model_found) {
    p.CredentialMode = creds.credential_mode;
    if (!creds.api_type.empty()) p.APIType = creds.api_type;
  }
  const std::string& mode = p.CredentialMode;
  // A model that needs no credentials must not carry a key left from an earlier choice. This
  // happens before the model check, so it applies even when the answer below is a failure.
  if (mode == "none") p.APIKey.clear();
  if (!creds.model_found) {
    return fmt::format("Selected model {}/{} is not available. Choose another model in Settings.", p.Provider, p.Model);
  }
  if (mode == "none") return std::nullopt;
  // A key already present wins; the resolved one only fills a gap. With "k1" in provider_ and "k2"
  // resolved, "k1" stays.
  if (p.APIKey.empty() && !creds.api_key.empty()) {
    p.APIKey = creds.api_key;
    base::log::Printf("[Handler] Resolved missing API key for {} from ProvidersManager", p.Provider);
  }
  if (!p.APIKey.empty()) return std::nullopt;
  // Reached only with no key from either source. An account model asks for a sign-in, since
  // telling the user to add an API key would not help there.
  if (mode == "vorn_account" || creds.requires_account) {
    // An account model without a key is a failure with a way out, never a silent one.
    return fmt::format("Vorn Account sign-in required for {}/{}. Run `quorvane login`.", p.Provider, p.Model);
  }
  return fmt::format("API key required for {}. Open Settings → Models and add a provider API key.", p.Provider);
}

// Takes over provider, model and key only. The base URL is handled by ReloadChangedSettings, and
// credential mode and API type by CheckCredentials, which runs next in AgentForRun.
void SettingsRequests::RefreshProviderFromSettings() {
  if (!basis_.settings) return;
  const config::Settings s = basis_.settings->Get();
  std::lock_guard lock(config_mu_);
  if (providers_) {
    // The user keys go in before the record is built, because the lookup below can fall back to
    // them.
    for (const auto& [id, key] : s.provider.api_keys) providers_->SetUserKey(id, key);
  }
  // The settings' key, else its api_keys entry, else the user key, else the catalogue's.
  const provider::ProviderConfig record = provider::RecordFromSettings(s.provider, providers_);
  provider_.Provider = record.Provider;
  provider_.Model = record.Model;
  provider_.APIKey = record.APIKey;
}

// Takes the file's present state as already seen, so the first run does not reload a file that has
// not changed. Without a store or a readable file nothing counts as seen, and the first stamp that
// can be taken later is treated as a change.
void SettingsRequests::SettingsStoreSet() {
  std::lock_guard lock(settings_mu_);
  settings_seen_ = basis_.settings ? FileStamp(basis_.settings->Path()) : std::nullopt;
}

void SettingsRequests::ReloadChangedSettings() {
  if (!basis_.settings) return;
  // Taken before Load replaces the store's content; the comparisons further down need the old
  // values.
  const config::Settings before = basis_.settings->Get();
  {
    // Held over both the check and the load, so of two runs starting together one reads the file
    // and the other finds the new stamp and returns.
    std::lock_guard lock(settings_mu_);
    auto stamp = FileStamp(basis_.settings->Path());
    // A file that cannot be looked at, for instance because it was deleted, leaves the settings in
    // memory in force.
    if (!stamp || stamp == settings_seen_) return;
    // On failure settings_seen_ keeps its old value, so each later run tries again until the file
    // can be read.
    if (auto st = basis_.settings->Load(); !st) {
      base::log::Warnf("settings.json changed but cannot be read ({}); the daemon keeps the settings it has",
                       st.error().message());
      return;
    }
    // This stamp was taken before the load. If the file is edited while it is being read, the next
    // stamp differs and the file is read once more.
    settings_seen_ = stamp;
  }
  const config::Settings after = basis_.settings->Get();
  base::log::Printf("[Handler] settings.json changed: provider, model and keys are read again");
  RefreshProviderFromSettings();
  // RefreshProviderFromSettings does not touch the base URL, so after a switch of provider
  // requests would still go to the previous one's address.
  if (providers_ && after.provider.provider != before.provider.provider) {
    std::lock_guard lock(config_mu_);
    provider_.BaseURL = providers_->GetBaseURL(provider_.Provider);
  }
  // An agent already made keeps the rest of what it was made with; one made later takes
  // the settings as they stand then.
  config::Settings same_provider = after;
  // Putting the old provider record back leaves only the other differences in the comparison, so a
  // mere change of model does not produce the restart warning.
  same_provider.provider = before.provider;
  if (basis_.agents->CurrentAgent() && config::SettingsToJson(same_provider) != config::SettingsToJson(before)) {
    base::log::Warnf(
        "settings.json changed beyond provider, model and keys; restart the daemon "
        "(`quorvane daemon stop`, then `quorvane daemon start`) for the rest to take effect");
  }
}

// Brings an existing agent up to date with provider_ before a run; returns nullopt when nothing
// was needed or the rebuild worked.
std::optional<std::string> SettingsRequests::SyncAgentProvider(Agent& agent) {
  const provider::ProviderConfig now = Provider();
  // Stays held during the rebuild, so two runs starting together rebuild the client once: the
  // second finds agent_provider_ already equal.
  std::lock_guard lock(settings_mu_);
  // With no record noted yet the agent's state is unknown, so the client is rebuilt.
  if (agent_provider_ && *agent_provider_ == now) return std::nullopt;
  if (auto st = agent.ReloadProvider(now); !st) {
    return fmt::format("Failed to initialize AI provider: {}", st.error().message());
  }
  base::log::Printf("[Handler] model client rebuilt for {} ({})", now.Provider, now.Model);
  agent_provider_ = now;
  return std::nullopt;
}

// Keeps the figures that health checks report. Writers take health_mu_ exclusively and
// HandleHealth shares it, so an answer does not mix the fields of two events.
void SettingsRequests::RecordProviderEvent(const std::string& type, const Json& payload) {
  const bool succeeded = type == "provider_request_succeeded";
  // A retry counts as a failure here, so its error shows in health checks until a later request
  // succeeds.
  const bool failed = type == "provider_request_failed" || type == "provider_request_retrying";
  std::unique_lock lock(health_mu_);
  // A start only moves the request time, taken from the local clock; latency, error and last
  // success still describe the previous result.
  if (type == "provider_request_started") {
    last_request_at_ = base::UnixMilli();
    return;
  }
  if (!succeeded && !failed) return;
  // The event's own time is preferred, with the present as fallback when it carries no usable
  // number.
  int64_t at = WholeNumber(payload, "timestamp").value_or(base::UnixMilli());
  last_request_at_ = at;
  // A missing latency is stored as 0 rather than leaving the figure of an earlier request.
  last_latency_ms_ = WholeNumber(payload, "latency_ms").value_or(0);
  if (succeeded) {
    last_success_at_ = at;
    // A success wipes the error and its category, so health checks show an error only while it is
    // the latest result.
    last_error_.clear();
    last_category_.clear();
    return;
  }
  // An event without a text here leaves the earlier error standing. last_success_at_ is not
  // touched by failures either.
  if (const Json* e = base::json::Find(payload, "error"); e && e->is_string()) last_error_ = e->get<std::string>();
  if (const Json* c = base::json::Find(payload, "category"); c && c->is_string()) {
    last_category_ = c->get<std::string>();
  }
}

// Answers from memory, without calling the provider. `ok` is always true: it says that the daemon
// answers, while provider trouble shows in the last_provider fields.
void SettingsRequests::HandleHealth(const RPCMessage& msg, ResponseWriter& w) {
  provider::ProviderConfig pv = Provider();
  // The keys in sorted order, as every payload of ours has them, added in that order:
  // health checks come often, and a map sorted afterwards cost more than the answer.
  Json m = Json::object();
  auto& members = m.get_ref<Json::object_t&>();
  // 14 is the number of members when providers_error is included; without it there are 13.
  members.reserve(14);
  // Appends without sorting or looking for duplicates, so a new member has to be added at its
  // alphabetical place and only once.
  auto add = [&members](std::string_view key, Json value) { members.emplace_back(std::string(key), std::move(value)); };
  // Asked before health_mu_ is taken, so the busy check does not run under that lock.
  const bool active = busy_.Any();
  {
    std::shared_lock lock(health_mu_);
    add("active_chat", active);
    add("base_url", pv.BaseURL);
    add("last_provider_category", last_category_);
    add("last_provider_error", last_error_);
    add("last_provider_latency_ms", last_latency_ms_);
    add("last_provider_request_at", last_request_at_);
    add("last_provider_success_at", last_success_at_);
  }
  add("model", pv.Model);
  add("ok", true);
  add("provider", pv.Provider);
  // A providers.yaml that could not be used, while the built-in catalogue stands in.
  if (providers_ && !providers_->LoadError().empty()) add("providers_error", providers_->LoadError());
  // The sandbox the daemon's own confined commands and checks run in.
  add("sandbox", safeguard::SandboxHealth(*safeguard::Sandbox::System()));
  add("timestamp", base::UnixMilli());
  add("uptime_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started_at_)
                                            .count()));
  w.Send(Reply(msg, "health_check", m));
}

namespace {

// The live-mode fields of the payload, into the settings and the live-mode
// configuration alike; notes a change of a bot's credentials or of the whisper pair.
void MergeLive(const SavePayload& p, const config::LiveModeSettings& stored, config::LiveModeSettings& lm,
               livemode::Config& lc, SaveOutcome& out) {
  // Each field goes to the file settings and the running configuration in one assignment, so the
  // two cannot drift apart. Changes are measured against `stored`, the copy made before the merge.
  // A token sent back as its mask resolves to the stored one and causes no restart; an empty token
  // clears it and counts as a change.
  if (p.telegram_token) {
    lm.telegram_token = lc.TelegramToken = KeepMaskedSecret(*p.telegram_token, stored.telegram_token);
    if (lm.telegram_token != stored.telegram_token) out.live_credentials_changed = true;
  }
  if (p.discord_token) {
    lm.discord_token = lc.DiscordToken = KeepMaskedSecret(*p.discord_token, stored.discord_token);
    if (lm.discord_token != stored.discord_token) out.live_credentials_changed = true;
  }
  // The chat id and the other Discord fields are copied into the running configuration without
  // asking for a restart.
  if (p.telegram_chat_id) lm.telegram_chat_id = lc.TelegramChatID = *p.telegram_chat_id;
  if (p.whisper_binary) {
    lm.whisper_binary = lc.WhisperBinary = *p.whisper_binary;
    // Sets both flags: the transcriber is dropped and live mode restarts. Sending the same path
    // again sets neither.
    if (lm.whisper_binary != stored.whisper_binary) out.live_credentials_changed = out.drop_transcriber = true;
  }
  if (p.whisper_model) {
    lm.whisper_model = lc.WhisperModel = *p.whisper_model;
    if (lm.whisper_model != stored.whisper_model) out.live_credentials_changed = out.drop_transcriber = true;
  }
  if (p.discord_application_id) lm.discord_application_id = lc.DiscordApplicationID = *p.discord_application_id;
  if (p.discord_guild_id) lm.discord_guild_id = lc.DiscordGuildID = *p.discord_guild_id;
  if (p.discord_allowed_user_ids) lm.discord_allowed_user_ids = lc.DiscordAllowedUserIDs = *p.discord_allowed_user_ids;
  if (p.discord_allowed_channel_ids) {
    lm.discord_allowed_channel_ids = lc.DiscordAllowedChannelIDs = *p.discord_allowed_channel_ids;
  }
  if (p.discord_require_mention) lm.discord_require_mention = lc.DiscordRequireMention = *p.discord_require_mention;
  if (p.discord_text_mode) lm.discord_text_mode = lc.DiscordTextMode = *p.discord_text_mode;
  if (p.allow_remote_session_start) {
    lm.allow_remote_session_start = lc.AllowRemoteSessionStart = *p.allow_remote_session_start;
  }
}

// The whole records and the call settings of the payload.
void MergeRecords(const SavePayload& p, config::Settings& s) {
  // The call settings sit in the provider record. MergeProvider later reads them from there, which
  // is why MergeSaved runs this function first.
  auto& pv = s.provider;
  if (p.records) {
    if (p.has_context) s.context = p.records->context;
    if (p.has_mode_models) s.mode_models = p.records->mode_models;
    if (p.has_auto_approval) s.auto_approval = p.records->auto_approval;
    if (p.has_terminal) {
      const int64_t limit = p.records->terminal.output_line_limit;
      // Zero and negative limits become the default: 0 and -3 both give 500, while 1 stays 1.
      s.terminal.output_line_limit = limit < 1 ? 500 : limit;
    }
  }
  if (p.custom_instructions) s.custom_instructions = *p.custom_instructions;
  if (p.temperature) pv.temperature = *p.temperature;
  if (p.top_p) pv.top_p = *p.top_p;
  if (p.max_tokens) pv.max_tokens = *p.max_tokens;
  if (p.hide_training) s.hide_prompt_training_models = *p.hide_training;
}

}  // namespace

// Runs inside the store's Update, changing the settings and the daemon's live state together.
// Keys, provider and model come first, then live mode and the records, because MergeProvider
// builds the active record from all that was merged before it.
void SettingsRequests::MergeSaved(const SavePayload& p, config::Settings& s, SaveOutcome& out) {
  auto& pv = s.provider;
  {
    // Covers only the key loop. MergeProvider locks config_mu_ itself, so this block has to end
    // before it is called.
    std::lock_guard lock(config_mu_);
    if (p.api_keys) {
      for (const auto& [id, sent] : *p.api_keys) {
        auto it = pv.api_keys.find(id);
        // Resolved per entry: an id that is new has nothing stored, so its text is taken as sent.
        // Ids the client leaves out are not touched.
        const std::string value = KeepMaskedSecret(sent, it != pv.api_keys.end() ? it->second : std::string());
        if (value.empty()) {
          // An empty value removes the entry instead of storing an empty key; the line after the
          // branch passes the empty value on to the catalogue too.
          pv.api_keys.erase(id);
        } else {
          pv.api_keys[id] = value;
        }
        if (providers_) providers_->SetUserKey(id, value);
      }
    }
  }
  // An empty provider or model is ignored, since a run needs both. The embedding fields below
  // accept an empty value.
  if (p.provider && !p.provider->empty()) pv.provider = *p.provider;
  if (p.model && !p.model->empty()) pv.model = *p.model;
  if (p.embedding_provider) pv.embedding_provider = *p.embedding_provider;
  if (p.embedding_model) pv.embedding_model = *p.embedding_model;
  if (live_) {
    live_->EditConfig([&](livemode::Config& lc) { MergeLive(p, out.stored_live, s.live_mode, lc, out); });
  } else {
    // Without live mode there is no running configuration, but the fields must still reach the
    // settings and set the change flags, so a throwaway one takes the second half of each
    // assignment.
    livemode::Config unused;
    MergeLive(p, out.stored_live, s.live_mode, unused, out);
  }
  MergeRecords(p, s);
  MergeProvider(s, out);
  // Derived from the merged tokens rather than sent by the client: one token of either bot is
  // enough, and clearing both turns it off.
  s.live_mode.enabled = !s.live_mode.telegram_token.empty() || !s.live_mode.discord_token.empty();
}

// Rebuilds the active provider record from the merged settings, then writes it to three places:
// the stored settings, provider_ and the agent's configuration.
void SettingsRequests::MergeProvider(config::Settings& s, SaveOutcome& out) {
  auto& pv = s.provider;
  std::lock_guard lock(config_mu_);
  // The record of the chosen provider and model, its key found again (the stored
  // `api_key` may be another provider's).
  config::ProviderSettings chosen = pv;
  // The settings' own key takes precedence in the lookup. After a switch from provider A to B,
  // leaving it in place would pair A's key with B; cleared, the lookup moves on to B's own
  // entries.
  chosen.api_key.clear();
  const provider::ProviderConfig record = provider::RecordFromSettings(chosen, providers_);
  pv.api_key = record.APIKey;
  provider_.Provider = record.Provider;
  provider_.Model = record.Model;
  provider_.APIKey = record.APIKey;
  provider_.CredentialMode = record.CredentialMode;
  // Without a catalogue the base URL already held is kept, and below, an empty API type does not
  // overwrite a known one.
  if (providers_) provider_.BaseURL = record.BaseURL;
  if (!record.APIType.empty()) provider_.APIType = record.APIType;
  provider_.Temperature = record.Temperature;
  provider_.TopP = record.TopP;
  provider_.MaxTokens = record.MaxTokens;
  if (config_) {
    config_->Provider = provider_;
    agent::ApplySettings(s, *config_);
  }
  // Only these three call for a client swap during the save. The comparison needs `before` from
  // ahead of the merge, as provider_ already holds the new values here.
  out.provider_changed = provider_.Provider != out.before.Provider || provider_.Model != out.before.Model ||
                         provider_.APIKey != out.before.APIKey;
}

// Marks the daemon's own write as seen; otherwise the next run would take it for an outside edit
// and load the file again. Call it only with a settings store present. If no stamp can be taken,
// the previous one stays.
void SettingsRequests::NoteOwnWrite() {
  auto stamp = FileStamp(basis_.settings->Path());
  std::lock_guard lock(settings_mu_);
  if (stamp) settings_seen_ = stamp;
}

// Passes on the values a running agent would not pick up from the merged configuration alone. It
// also runs when there is no agent or store, and each step checks for what it needs.
void SettingsRequests::ApplySavedToAgent(const SavePayload& p, const agent::Ports& ports) {
  const config::Settings now = basis_.settings ? basis_.settings->Get() : config::Settings{};
  // Settings the running agent reads from its services rather than the configuration.
  if (basis_.settings && ports.safety) ports.safety->SetAutoApproval(now.auto_approval);
  if (p.embedding_provider) {
    std::lock_guard lock(config_mu_);
    if (config_) {
      config::ProviderSettings embedding = now.provider;
      // The payload's value is set on top of the settings because, without a store, `now` holds
      // only defaults.
      embedding.embedding_provider = *p.embedding_provider;
      config_->EmbeddingProvider = provider::EmbeddingRecordFromSettings(embedding);
    }
  }
  // The limit is an optional ability of the host: with no host, or one that lacks the interface,
  // the cast gives null and the step is skipped.
  if (auto* limits = dynamic_cast<host::CommandOutputLineLimitSetter*>(basis_.host.get()); limits && basis_.settings) {
    limits->SetCommandOutputLineLimit(agent::CommandOutputLineLimit(now.terminal));
  }
}

// Returns false once it has sent a failure, and the caller must then stop without answering again.
bool SettingsRequests::ReloadAfterSave(const RPCMessage& msg, ResponseWriter& w, const std::shared_ptr<Agent>& agent,
                                       bool provider_changed) {
  // With no agent yet there is no client to swap; one is made now, after the merge, so it starts
  // from the new values.
  if (!agent) {
    if (auto made = basis_.agents->LazyInitAgent(); !made) {
      w.Send(PlainFailure(msg, made.error().message()));
      return false;
    }
    return true;
  }
  if (provider_changed) {
    const provider::ProviderConfig pv = Provider();
    base::log::Printf("Hot-swapping agent provider to {} ({})", pv.Provider, pv.Model);
    if (auto st = ReloadAgentProvider(*agent); !st) {
      w.Send(PlainFailure(msg, fmt::format("Failed to hot-swap provider: {}", st.error().message())));
      return false;
    }
  }
  // Done at every save with a running agent, also when the provider stayed the same.
  if (live_) live_->Connect(*agent);
  return true;
}

// Decodes first, then merges, updates the services and the agent, restarts live mode if needed,
// and answers last. Each failure path sends one failure and returns, so the client gets either
// that or the success reply followed by a status event.
void SettingsRequests::HandleSaveSettings(const RPCMessage& msg, ResponseWriter& w) {
  auto decoded = DecodeSave(msg);
  if (AnsweredFailure(decoded, msg, w)) return;
  const SavePayload& p = *decoded;
  // Asked before the merge, since the merge edits the live configuration; the answer is handed to
  // Restart further down.
  const bool was_enabled = live_ && live_->Saving(p.telegram_chat_id);
  auto agent = basis_.agents->CurrentAgent();
  const agent::Ports ports = agent ? agent->Ports() : agent::Ports{};
  // Chat sessions are written out before the provider or the agent is changed, so a failure later
  // in the save does not cost them.
  if (ports.chat) ports.chat->GetSessions().Store().SaveAll();

  // Must be taken before Update, because MergeProvider overwrites provider_ and compares with this
  // copy.
  SaveOutcome out{.before = Provider()};
  base::Status saved = base::Ok();
  if (basis_.settings) {
    out.stored_live = basis_.settings->Get().live_mode;
    // The result is kept and not yet acted on. The merge has already changed the daemon's state,
    // so the agent and live mode have to follow even when the write failed.
    saved = basis_.settings->Update([&](config::Settings& s) { MergeSaved(p, s, out); });
    NoteOwnWrite();
  }
  if (out.drop_transcriber && live_) live_->DropTranscriber();
  ApplySavedToAgent(p, ports);
  if (!ReloadAfterSave(msg, w, agent, out.provider_changed)) return;
  // Comes after the agent reload, so live mode restarts against an agent that already uses the new
  // provider.
  if (out.live_credentials_changed && live_) {
    if (auto st = live_->Restart(was_enabled); !st) {
      w.Send(PlainFailure(msg, fmt::format("Failed to restart Live Mode: {}", st.error().message())));
      return;
    }
  }
  // Reported only when the steps above worked; a failed reload or restart is answered in its
  // place.
  if (!saved) {
    // The running daemon holds the new values; the file does not.
    w.Send(PlainFailure(msg, saved.error().message()));
    return;
  }
  w.Send(Reply(msg, "settings_saved",
               Sorted({{"success", true},
                       {"liveModeAvailable", live_ && live_->Available()},
                       {"liveModeRestartRequired", out.live_credentials_changed}})));
  // A separate message and not a reply to the request, telling the client the state of live mode
  // after the save. Without live mode it carries a default status.
  RPCMessage ev;
  ev.Type = "live_mode_status";
  ev.Payload = protocol::EncodeRPC(livemode::ToJson(live_ ? live_->Status() : livemode::Status{}));
  w.Send(ev);
}

// Answers from one copy of the settings, so all fields belong to the same state. API keys and bot
// tokens leave only as masks, which a client may send back unchanged in save_settings.
void SettingsRequests::HandleGetSettings(const RPCMessage& msg, ResponseWriter& w) {
  if (!basis_.settings) {
    w.Send(PlainFailure(msg, "settings store not initialized"));
    return;
  }
  const config::Settings s = basis_.settings->Get();
  const auto& pv = s.provider;
  const auto& lm = s.live_mode;
  Json keys = Json::object();
  for (const auto& [id, key] : pv.api_keys) keys[id] = MaskSecret(key);
  // The custom instructions go out under both spellings that save_settings reads. The four records
  // use the file form, and Sorted puts the members in key order.
  w.Send(Reply(msg, "settings_loaded",
               Sorted({
                   {"provider", pv.provider},
                   {"model", pv.model},
                   {"apiKeys", std::move(keys)},
                   {"embeddingProvider", pv.embedding_provider},
                   {"embeddingModel", pv.embedding_model},
                   {"temperature", pv.temperature},
                   {"topP", pv.top_p},
                   {"maxTokens", pv.max_tokens},
                   {"telegramToken", MaskSecret(lm.telegram_token)},
                   {"telegramChatId", lm.telegram_chat_id},
                   {"whisperBinary", lm.whisper_binary},
                   {"whisperModel", lm.whisper_model},
                   {"discordToken", MaskSecret(lm.discord_token)},
                   {"discordApplicationId", lm.discord_application_id},
                   {"discordGuildId", lm.discord_guild_id},
                   {"discordAllowedUserIds", lm.discord_allowed_user_ids},
                   {"discordAllowedChannelIds", lm.discord_allowed_channel_ids},
                   {"discordRequireMention", lm.discord_require_mention},
                   {"discordTextMode", lm.discord_text_mode},
                   {"allowRemoteSessionStart", lm.allow_remote_session_start},
                   {"context", RecordOf(s, "context")},
                   {"auto_approval", RecordOf(s, "auto_approval")},
                   {"mode_models", RecordOf(s, "mode_models")},
                   {"terminal", RecordOf(s, "terminal")},
                   {"theme", s.theme},
                   {"custom_instructions", s.custom_instructions},
                   {"customInstructions", s.custom_instructions},
                   {"hide_prompt_training_models", s.hide_prompt_training_models},
               })));
}

// Makes a catalogue on first need when none was given at construction. providers_mu_ keeps two
// requests from each making one, and own_providers_ holds it, so the returned reference stays
// valid after the lock is released.
config::ProvidersManager& SettingsRequests::EnsureProviders() {
  std::lock_guard lock(providers_mu_);
  if (!providers_) {
    own_providers_ = config::NewProvidersManager(config::FindConfigFile());
    providers_ = own_providers_.get();
  }
  return *providers_;
}

void SettingsRequests::HandleGetModels(const RPCMessage& msg, ResponseWriter& w) {
  bool force = false;
  if (auto obj = detail::PayloadObject(msg)) {
    // `force` is a convenience: a missing payload or a value of the wrong type means no forced
    // refresh, not a failed request.
    if (auto st = detail::ReadBool(*obj, "force", force); !st) force = false;
  }
  config::ProvidersManager& pm = EnsureProviders();
  bool hide = false;
  if (basis_.settings) {
    const config::Settings s = basis_.settings->Get();
    hide = s.hide_prompt_training_models;
    std::lock_guard lock(config_mu_);
    for (const auto& [id, key] : s.provider.api_keys) pm.SetUserKey(id, key);
    // Comes after the loop, so for the chosen provider the settings' own key replaces the one from
    // its api_keys entry.
    if (!s.provider.provider.empty() && !s.provider.api_key.empty()) {
      pm.SetUserKey(s.provider.provider, s.provider.api_key);
    }
  }
  // Only the exact value "1" turns the sync off; "true" or an empty value leaves it on.
  if (platform::env::Get("QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC") == "1") {
    pm.MarkOpenRouterFreeModelSyncDisabled();
  } else {
    // The client waits for this list, so the sync gets at most two seconds. Its failure is only
    // logged, and the answer is built from the models the catalogue already has.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    auto st = force ? pm.ForceRefreshOpenRouterFreeModels(ctx) : pm.RefreshOpenRouterFreeModels(ctx);
    cancel();
    if (!st) base::log::Printf("get_models: OpenRouter free model sync skipped: {}", st.error());
  }
  // Filtered after the refresh, so newly synced models are subject to the user's training filter
  // as well.
  auto list = config::FilterPromptTrainingModels(pm.GetAvailableProviders(), hide);
  w.Send(Reply(msg, "response", Sorted({{"providers", config::ToJson(list)}, {"hide_prompt_training_models", hide}})));
}

// A payload that cannot be read leaves both texts empty and still goes through the check, so the
// client gets its answer in the usual validation form. The key is not written to the settings
// here.
void SettingsRequests::HandleValidateKey(const RPCMessage& msg, ResponseWriter& w) {
  std::string provider_id, key;
  if (auto obj = detail::PayloadObject(msg)) {
    provider_id = detail::LooseText(*obj, "providerId");
    key = detail::LooseText(*obj, "apiKey");
  }
  config::ProvidersManager& pm = EnsureProviders();
  // Bounds the check at seven seconds, so a provider that does not respond cannot hold the request
  // open for long.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(7));
  auto result = pm.ValidateProviderKey(ctx, provider_id, key);
  cancel();
  w.Send(Reply(msg, "provider_key_validation", config::ToJson(result)));
}

// Sets or clears the access token in the process environment, the catalogue and, when this
// provider is active, the current record. It does not write the settings file.
void SettingsRequests::HandleVornToken(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = detail::PayloadObject(msg);
  std::string token;
  base::Status st = obj ? detail::ReadText(*obj, "access_token", token) : base::Status(base::Fail(obj.error()));
  if (AnsweredFailure(st, msg, w, "Invalid payload: ")) return;
  bool reload = false;
  {
    std::lock_guard lock(config_mu_);
    // Compared in lower case, so "Vorn" in the settings matches too.
    const bool vorn = base::ToLower(provider_.Provider) == "vorn";
    if (!token.empty()) {
      platform::env::Set("ZIDIRO_ACCESS_TOKEN", token);
      if (providers_) providers_->SetUserKey("vorn", token);
      if (vorn) {
        provider_.APIKey = token;
        // Only a new token for the active provider needs a client rebuild; for another provider it
        // is just kept for later.
        reload = true;
      }
    } else {
      platform::env::Unset("ZIDIRO_ACCESS_TOKEN");
      if (providers_) providers_->SetUserKey("vorn", "");
      // The running client keeps the old token until the next reload.
      if (vorn) provider_.APIKey.clear();
    }
    // Keeps the agent's configuration in step with provider_, for a new token and a cleared one
    // alike.
    if (vorn && config_) config_->Provider.APIKey = provider_.APIKey;
  }
  // Outside the block above on purpose: ReloadAgentProvider reads the record through Provider(),
  // which locks config_mu_ itself. Without an agent there is nothing to reload, and the request
  // still succeeds.
  if (auto agent = basis_.agents->CurrentAgent(); agent && reload) {
    if (auto r = ReloadAgentProvider(*agent); !r) {
      w.Send(PlainFailure(msg, "Failed to reload Vorn provider: " + r.error().message()));
      return;
    }
  }
  w.Send(Reply(msg, "response", Sorted({{"ok", true}})));
}

}  // namespace quorvane::server
