// The settings and provider requests: get_settings, save_settings, get_models,
// validate_provider_key, set_vorn_access_token.
#include <fmt/format.h>

#include <chrono>

#include "agent/config.hpp"
#include "agent/controller.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "host/host.hpp"
#include "livemode/controller.hpp"
#include "platform/env.hpp"
#include "provider/record.hpp"
#include "server/handler.hpp"
#include "server/payload.hpp"
#include "server/settings_mask.hpp"

namespace quorvane::server {

using base::Json;
using detail::Sorted;

// Serves the client's requests to read and save settings, list models, check a provider key and
// replace an access token. The settings reply carries secrets masked, and a save turns an
// unchanged mask back into the stored secret, so a client can send back what it received. A save
// is decoded in full before anything changes, then merged into the store, the provider record and
// the running configuration, and only afterwards pushed into the agent, the host and Live Mode.
// config_mu_ guards the shared provider and configuration state and is released before the agent
// reloads its provider.
std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  // Showing both ends of ten characters or fewer would give away eight of them, so short secrets
  // get a fixed mark that hides their length too. Eleven characters is the shortest secret to show
  // its ends, with three left hidden.
  if (secret.size() <= 10) return "***";
  return fmt::format("{}...{}", secret.substr(0, 4), secret.substr(secret.size() - 4));
}

// With "abcdefghijkl" stored, the mask is "abcd...ijkl"; sending that back gives the stored
// secret. Other text replaces it, and an empty text clears it, since the mask of a stored secret
// is not empty.
std::string KeepMaskedSecret(const std::string& sent, const std::string& stored) {
  return !stored.empty() && sent == MaskSecret(stored) ? stored : sent;
}

namespace {

// One settings record of the file form, by its key ("context", "auto_approval", ...).
Json RecordOf(const config::Settings& s, const char* key) {
  Json doc = config::SettingsToJson(s);
  // The pointer looks into `doc`, so the record is copied out before `doc` goes out of scope. A
  // missing key gives an empty object, not null.
  const Json* v = base::json::Find(doc, key);
  return v ? *v : Json::object();
}

// The payload of save_settings: what was given, unmasked later.
struct SavePayload {
  // An unset optional leaves its setting as it is. A text that is present but empty is a change
  // for most fields, though the merge ignores it for the provider and the model.
  std::optional<std::map<std::string, std::string>> api_keys;
  std::optional<std::string> provider, model, embedding_provider, embedding_model;
  std::optional<std::string> telegram_token, whisper_binary, whisper_model, discord_token, discord_application_id,
      discord_guild_id;
  std::optional<int64_t> telegram_chat_id, max_tokens;
  std::optional<std::vector<std::string>> discord_allowed_user_ids, discord_allowed_channel_ids;
  std::optional<bool> discord_require_mention, discord_text_mode, allow_remote_session_start, hide_training;
  // Records as the settings file spells them (read through the settings reader).
  std::optional<config::Settings> records;
  // Which records the client sent. The settings reader fills a whole Settings, so the result alone
  // cannot tell a sent record from a default one; without these flags the merge would overwrite
  // stored records nobody mentioned.
  bool has_context = false, has_auto_approval = false, has_mode_models = false, has_terminal = false;
  std::optional<double> temperature, top_p;
  std::optional<std::string> custom_instructions;
};

// Reads the payload without touching the handler's state, so a decoding error leaves nothing half
// applied.
base::Result<SavePayload> DecodeSave(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  SavePayload p;
  // Fields accepted under two spellings are read into separate variables, so the absence of one
  // cannot disturb the other; they are joined at the end.
  std::optional<double> top_p_a, top_p_b;
  std::optional<std::string> ci_a, ci_b;
  std::optional<bool> hide_a, hide_b;
  // The braced list runs all the readers in the order written before the loop looks at the first
  // status. When several fields are bad, the earliest in the list is the one reported.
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
  auto take = [&](const char* key, bool& has) {
    // A null record counts as not sent: its flag stays false and the stored record is kept.
    if (const Json* v = base::json::Find(*obj, key, true); v && !v->is_null()) {
      records[key] = *v;
      has = true;
    }
  };
  take("context", p.has_context);
  take("auto_approval", p.has_auto_approval);
  take("mode_models", p.has_mode_models);
  take("terminal", p.has_terminal);
  // The sent records are parsed together, so an error from the reader refuses the whole save, not
  // just one record. With none sent, `p.records` stays unset and the merge skips all four.
  if (!records.empty()) {
    auto read = config::SettingsFromJson(records);
    if (!read) return base::Fail(read.error());
    p.records = std::move(*read);
  }
  // Presence decides, not value: "topP" 0 with "top_p" 0.5 gives 0. For the training switch the
  // order is the other way round, and the underscore spelling wins.
  p.top_p = top_p_a ? top_p_a : top_p_b;
  p.custom_instructions = ci_a ? ci_a : ci_b;
  p.hide_training = hide_a ? hide_a : hide_b;
  return p;
}

}  // namespace

void Handler::HandleGetSettings(const RPCMessage& msg, ResponseWriter& w) {
  if (!settings_) {
    w.Send(PlainFailure(msg, "settings store not initialized"));
    return;
  }
  // One copy of the settings feeds the whole reply, so a save running meanwhile cannot mix old and
  // new fields in it.
  const config::Settings s = settings_->Get();
  const auto& pv = s.provider;
  const auto& lm = s.live_mode;
  Json keys = Json::object();
  for (const auto& [id, key] : pv.api_keys) keys[id] = MaskSecret(key);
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

// Merges the payload, then brings the running parts into line before it answers. A failed reload
// or Live Mode restart returns early but undoes nothing: the merged values stay in place. A failed
// write is kept in `saved` and reported only once the running parts are up to date.
void Handler::HandleSaveSettings(const RPCMessage& msg, ResponseWriter& w) {
  auto decoded = DecodeSave(msg);
  if (!decoded) {
    w.Send(PlainFailure(msg, decoded.error().message()));
    return;
  }
  SavePayload& p = *decoded;
  auto live = live_.load();
  {
    // `live_config_` must exist from here on: the merge writes through it, and the reply reads it
    // even when there is no settings store.
    std::lock_guard lock(config_mu_);
    if (!live_config_) live_config_ = std::make_unique<livemode::Config>();
  }
  // The running controller takes a new chat id directly, which is why the merge does not count
  // that field as a reason to recreate Live Mode.
  if (live && p.telegram_chat_id) live->SetChatID(*p.telegram_chat_id);
  auto agent = CurrentAgent();
  agent::Controller* controller = agent ? agent->AgentController() : nullptr;
  if (controller) controller->GetSessions().Store().SaveAll();

  // What is compared after the merge.
  const bool was_enabled = live && live->GetStatus().Enabled;
  const provider::ProviderConfig before = Provider();
  // The merge uses these old values twice: to unmask the tokens sent and to see whether a field
  // really changed.
  config::LiveModeSettings stored_live;
  if (settings_) stored_live = settings_->Get().live_mode;

  bool provider_changed = false;
  bool live_credentials_changed = false;
  bool drop_transcriber = false;
  base::Status saved = base::Ok();
  if (settings_) {
    saved = settings_->Update([&](config::Settings& s) {
      // Held for the whole merge, so other holders of this mutex see the provider record, the
      // agent configuration and the Live Mode configuration change together.
      std::lock_guard lock(config_mu_);
      auto& pv = s.provider;
      auto& lm = s.live_mode;
      livemode::Config& lc = *live_config_;
      if (p.api_keys) {
        // Ids missing from the payload keep their keys. An id with nothing stored is compared with
        // an empty text, so its new key is taken as sent. An empty result removes the stored entry
        // and is passed on to the providers manager as an empty key.
        for (const auto& [id, sent] : *p.api_keys) {
          auto it = pv.api_keys.find(id);
          const std::string value = KeepMaskedSecret(sent, it != pv.api_keys.end() ? it->second : std::string());
          if (value.empty()) {
            pv.api_keys.erase(id);
          } else {
            pv.api_keys[id] = value;
          }
          if (providers_) providers_->SetUserKey(id, value);
        }
      }
      // An empty provider or model is ignored, so a save cannot clear the choice; the embedding
      // fields below do accept an empty text.
      if (p.provider && !p.provider->empty()) pv.provider = *p.provider;
      if (p.model && !p.model->empty()) pv.model = *p.model;
      if (p.embedding_provider) pv.embedding_provider = *p.embedding_provider;
      if (p.embedding_model) pv.embedding_model = *p.embedding_model;

      if (p.telegram_token) {
        lm.telegram_token = lc.TelegramToken = KeepMaskedSecret(*p.telegram_token, stored_live.telegram_token);
        // Compared after unmasking, so a client that sends the mask back unchanged causes no
        // restart of Live Mode.
        if (lm.telegram_token != stored_live.telegram_token) live_credentials_changed = true;
      }
      if (p.discord_token) {
        lm.discord_token = lc.DiscordToken = KeepMaskedSecret(*p.discord_token, stored_live.discord_token);
        if (lm.discord_token != stored_live.discord_token) live_credentials_changed = true;
      }
      if (p.telegram_chat_id) lm.telegram_chat_id = lc.TelegramChatID = *p.telegram_chat_id;
      if (p.whisper_binary) {
        lm.whisper_binary = lc.WhisperBinary = *p.whisper_binary;
        // A changed binary or model needs both steps: the cached transcriber is dropped and Live
        // Mode is recreated. Sending the same value again does neither.
        if (lm.whisper_binary != stored_live.whisper_binary) live_credentials_changed = drop_transcriber = true;
      }
      if (p.whisper_model) {
        lm.whisper_model = lc.WhisperModel = *p.whisper_model;
        if (lm.whisper_model != stored_live.whisper_model) live_credentials_changed = drop_transcriber = true;
      }
      if (p.discord_application_id) lm.discord_application_id = lc.DiscordApplicationID = *p.discord_application_id;
      if (p.discord_guild_id) lm.discord_guild_id = lc.DiscordGuildID = *p.discord_guild_id;
      if (p.discord_allowed_user_ids) {
        lm.discord_allowed_user_ids = lc.DiscordAllowedUserIDs = *p.discord_allowed_user_ids;
      }
      if (p.discord_allowed_channel_ids) {
        lm.discord_allowed_channel_ids = lc.DiscordAllowedChannelIDs = *p.discord_allowed_channel_ids;
      }
      if (p.discord_require_mention) lm.discord_require_mention = lc.DiscordRequireMention = *p.discord_require_mention;
      if (p.discord_text_mode) lm.discord_text_mode = lc.DiscordTextMode = *p.discord_text_mode;
      if (p.allow_remote_session_start) {
        lm.allow_remote_session_start = lc.AllowRemoteSessionStart = *p.allow_remote_session_start;
      }

      if (p.records) {
        if (p.has_context) s.context = p.records->context;
        if (p.has_mode_models) s.mode_models = p.records->mode_models;
        if (p.has_auto_approval) s.auto_approval = p.records->auto_approval;
        if (p.has_terminal) {
          // Only the line limit is taken from the terminal record; its other fields are not
          // merged. A limit of 0 or -5 becomes 500, while 1 stays 1.
          const int64_t limit = p.records->terminal.output_line_limit;
          s.terminal.output_line_limit = limit < 1 ? 500 : limit;
        }
      }
      if (p.custom_instructions) s.custom_instructions = *p.custom_instructions;
      if (p.temperature) pv.temperature = *p.temperature;
      if (p.top_p) pv.top_p = *p.top_p;
      if (p.max_tokens) pv.max_tokens = *p.max_tokens;
      if (p.hide_training) s.hide_prompt_training_models = *p.hide_training;

      // The record of the chosen provider and model, its key found again (the stored
      // `api_key` may be another provider's).
      config::ProviderSettings chosen = pv;
      chosen.api_key.clear();
      const provider::ProviderConfig record = provider::RecordFromSettings(chosen, providers_);
      // Stored back so that the key always belongs to the chosen provider. Otherwise a switch of
      // provider would leave the new name beside the old key, and get_models would register that
      // pair.
      pv.api_key = record.APIKey;
      provider_.Provider = record.Provider;
      provider_.Model = record.Model;
      provider_.APIKey = record.APIKey;
      provider_.CredentialMode = record.CredentialMode;
      // Two fields are replaced only under a condition: without a providers manager the current
      // base URL is kept, and an empty API type does not wipe the one in use.
      if (providers_) provider_.BaseURL = record.BaseURL;
      if (!record.APIType.empty()) provider_.APIType = record.APIType;
      provider_.Temperature = record.Temperature;
      provider_.TopP = record.TopP;
      provider_.MaxTokens = record.MaxTokens;
      if (config_) {
        config_->Provider = provider_;
        config_->Temperature = pv.temperature;
        config_->TopP = pv.top_p;
        config_->MaxTokens = pv.max_tokens;
        config_->EnableCodeIndex = s.context.enable_code_index;
        config_->Context = s.context;
        config_->AutoApproval = s.auto_approval;
        config_->ModeModels = s.mode_models;
        config_->Terminal = s.terminal;
        config_->CustomInstructions = s.custom_instructions;
      }
      // Only these three fields make the agent reload. A new temperature, top_p or token limit
      // reaches `provider_` and `config_` without a reload.
      provider_changed = provider_.Provider != before.Provider || provider_.Model != before.Model ||
                         provider_.APIKey != before.APIKey;
      // Worked out afresh on every merge: one token of either kind is enough, and clearing both
      // turns the stored flag off.
      lm.enabled = !lm.telegram_token.empty() || !lm.discord_token.empty();
    });
    // Our own write is no outside change for the next chat to read again.
    std::lock_guard lock(settings_mu_);
    // The overloads taking an error code do not throw. Both reads must succeed before
    // `settings_seen_` is replaced, so a new time is never paired with an old size.
    std::error_code time_ec, size_ec;
    auto mtime = std::filesystem::last_write_time(settings_->Path(), time_ec);
    auto size = std::filesystem::file_size(settings_->Path(), size_ec);
    if (!time_ec && !size_ec) settings_seen_ = std::make_pair(mtime, size);
  }
  if (drop_transcriber) {
    std::lock_guard lock(transcriber_mu_);
    transcriber_.reset();
  }
  // Without a store this holds defaults, so the approval and line limit steps test `settings_`
  // first and do not push defaults over running values.
  const config::Settings now = settings_ ? settings_->Get() : config::Settings{};
  if (controller) {
    // Settings the running agent reads from its services rather than the configuration.
    if (settings_ && controller->Services().approval) controller->Services().approval->Settings().Set(now.auto_approval);
  }
  if (p.embedding_provider) {
    std::lock_guard lock(config_mu_);
    if (config_) {
      config::ProviderSettings embedding = now.provider;
      embedding.embedding_provider = *p.embedding_provider;
      config_->EmbeddingProvider = provider::EmbeddingRecordFromSettings(embedding);
    }
  }
  // A host without this interface gives a null pointer, and the step is skipped.
  if (auto* limits = dynamic_cast<host::CommandOutputLineLimitSetter*>(host_.get()); limits && settings_) {
    limits->SetCommandOutputLineLimit(static_cast<int>(now.terminal.output_line_limit));
  }

  if (agent) {
    if (provider_changed) {
      const provider::ProviderConfig pv = Provider();
      base::log::Printf("Hot-swapping agent provider to {} ({})", pv.Provider, pv.Model);
      if (auto st = agent->ReloadProvider(pv); !st) {
        w.Send(PlainFailure(msg, fmt::format("Failed to hot-swap provider: {}", st.error().message())));
        return;
      }
      // Recorded only after the reload succeeded, so `agent_provider_` does not name a provider
      // the agent failed to take.
      std::lock_guard lock(settings_mu_);
      agent_provider_ = pv;
    }
    if (live) ConnectLiveMode(live, agent.get());
  } else if (auto made = LazyInitAgent(); !made) {
    // Reached when no agent was running and none could be made with the new settings.
    w.Send(PlainFailure(msg, made.error().message()));
    return;
  }

  if (live_credentials_changed) {
    // Declared outside the locked block so that this reference to the old controller is let go
    // only after `init_mu_` is released.
    std::shared_ptr<livemode::Controller> retired;
    base::Status st = base::Ok();
    {
      std::lock_guard lock(init_mu_);
      st = RecreateLiveModeLocked(was_enabled, retired);
    }
    retired.reset();
    if (!st) {
      w.Send(PlainFailure(msg, fmt::format("Failed to restart Live Mode: {}", st.error().message())));
      return;
    }
  }
  if (!saved) {
    // The running daemon holds the new values; the file does not.
    w.Send(PlainFailure(msg, saved.error().message()));
    return;
  }
  bool available = false;
  {
    std::lock_guard lock(config_mu_);
    available = !live_config_->TelegramToken.empty() || !live_config_->DiscordToken.empty();
  }
  w.Send(Reply(msg, "settings_saved",
               Sorted({{"success", true},
                       {"liveModeAvailable", available},
                       {"liveModeRestartRequired", live_credentials_changed}})));
  // Sent after the answer through the same writer, so the client gets "settings_saved" first and
  // then the resulting Live Mode state.
  RPCMessage ev;
  ev.Type = "live_mode_status";
  ev.Payload = protocol::EncodeRPC(livemode::ToJson(GetLiveModeStatus()));
  w.Send(ev);
}

// Gives the manager already in place, or makes one on first use and keeps it in `own_providers_`,
// which must outlive the plain pointer. The mutex stops two requests from each making their own.
config::ProvidersManager& Handler::EnsureProviders() {
  std::lock_guard lock(providers_mu_);
  if (!providers_) {
    own_providers_ = config::NewProvidersManager(config::FindConfigFile());
    providers_ = own_providers_.get();
  }
  return *providers_;
}

void Handler::HandleGetModels(const RPCMessage& msg, ResponseWriter& w) {
  bool force = false;
  if (auto obj = detail::PayloadObject(msg)) {
    // A "force" that cannot be read counts as false, as does an unusable payload, so bad input
    // still gets a list.
    if (auto st = detail::ReadBool(*obj, "force", force); !st) force = false;
  }
  config::ProvidersManager& pm = EnsureProviders();
  bool hide = false;
  if (settings_) {
    const config::Settings s = settings_->Get();
    hide = s.hide_prompt_training_models;
    std::lock_guard lock(config_mu_);
    // The manager may have been made a moment ago, so the stored keys are registered on every
    // request. The chosen provider's own key goes last and takes the place of a map entry with the
    // same id.
    for (const auto& [id, key] : s.provider.api_keys) pm.SetUserKey(id, key);
    if (!s.provider.provider.empty() && !s.provider.api_key.empty()) {
      pm.SetUserKey(s.provider.provider, s.provider.api_key);
    }
  }
  if (platform::env::Get("QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC") == "1") {
    pm.MarkOpenRouterFreeModelSyncDisabled();
  } else {
    // The limit keeps a slow network from holding up the list for long. A failed refresh is only
    // logged, and the answer is built from what the manager already has.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    auto st = force ? pm.ForceRefreshOpenRouterFreeModels(ctx) : pm.RefreshOpenRouterFreeModels(ctx);
    cancel();
    if (!st) base::log::Printf("get_models: OpenRouter free model sync skipped: {}", st.error());
  }
  auto list = config::FilterPromptTrainingModels(pm.GetAvailableProviders(), hide);
  w.Send(Reply(msg, "response",
               Sorted({{"providers", config::ToJson(list)}, {"hide_prompt_training_models", hide}})));
}

// An unusable payload leaves both texts empty and still goes to the manager, so the client gets
// its "provider_key_validation" answer either way. The key is only checked here, not saved to the
// settings.
void Handler::HandleValidateKey(const RPCMessage& msg, ResponseWriter& w) {
  std::string provider_id, key;
  if (auto obj = detail::PayloadObject(msg)) {
    provider_id = detail::LooseText(*obj, "providerId");
    key = detail::LooseText(*obj, "apiKey");
  }
  config::ProvidersManager& pm = EnsureProviders();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(7));
  auto result = pm.ValidateProviderKey(ctx, provider_id, key);
  cancel();
  w.Send(Reply(msg, "provider_key_validation", config::ToJson(result)));
}

// Passes the token to the environment, the providers manager and, when the chosen provider is
// Vorn, the running record. The settings store is not written. An empty "access_token" is valid
// and clears the token in those places.
void Handler::HandleVornToken(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = detail::PayloadObject(msg);
  std::string token;
  base::Status st = obj ? detail::ReadText(*obj, "access_token", token) : base::Status(base::Fail(obj.error()));
  if (!st) {
    w.Send(PlainFailure(msg, "Invalid payload: " + st.error().message()));
    return;
  }
  bool reload = false;
  {
    std::lock_guard lock(config_mu_);
    // Letter case is ignored, so "Vorn" matches too. With another provider chosen, its key is left
    // alone and no reload follows.
    const bool vorn = base::ToLower(provider_.Provider) == "vorn";
    if (!token.empty()) {
      platform::env::Set("ZIDIRO_ACCESS_TOKEN", token);
      if (providers_) providers_->SetUserKey("vorn", token);
      if (vorn) {
        provider_.APIKey = token;
        reload = true;
      }
    } else {
      platform::env::Unset("ZIDIRO_ACCESS_TOKEN");
      if (providers_) providers_->SetUserKey("vorn", "");
      // The running client keeps the old token until the next reload.
      if (vorn) provider_.APIKey.clear();
    }
    // `config_` holds its own copy of the provider record, so the key is copied there as well,
    // after a set and after a clear alike.
    if (vorn && config_) config_->Provider.APIKey = provider_.APIKey;
  }
  // Runs after `config_mu_` is released. With no agent yet, the new token simply waits in
  // `provider_`.
  if (auto agent = CurrentAgent(); agent && reload) {
    const provider::ProviderConfig pv = Provider();
    if (auto r = agent->ReloadProvider(pv); !r) {
      w.Send(PlainFailure(msg, "Failed to reload Vorn provider: " + r.error().message()));
      return;
    }
    std::lock_guard lock(settings_mu_);
    agent_provider_ = pv;
  }
  w.Send(Reply(msg, "response", Sorted({{"ok", true}})));
}

}  // namespace quorvane::server
