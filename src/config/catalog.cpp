// The built-in provider and model catalogue.

#include <initializer_list>

#include "config/providers.hpp"
#include "platform/env.hpp"

namespace quorvane::config {
namespace {

// Each mark is its own bit, so a row can join several with |: kFree | kRecommended is 1 + 2 = 3. A
// new mark needs an unused bit and a line in Models that reads it.
enum Mark : unsigned {
  kFree = 1u << 0,
  kRecommended = 1u << 1,
  kLimited = 1u << 2,
  kDeprecated = 1u << 3,
  kResponses = 1u << 4,   // reached through the Responses API
  kAccessFree = 1u << 5,  // access mode "free"
};

// Rows are filled by position, so the field order is part of every table below. The two prices are
// neighbours of the same type: input comes first, and swapping them would still compile.
struct Row {
  const char* id;
  const char* name;
  int64_t window;
  double in;
  double out;
  unsigned marks;
};

// Expands compact rows into full model records and leaves every field without a column at its
// default. Row order is kept, which matters because some callers adjust single models afterwards
// by their index.
std::vector<ModelConfig> Models(std::initializer_list<Row> rows) {
  std::vector<ModelConfig> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    ModelConfig m;
    m.id = r.id;
    m.name = r.name;
    m.context_window = r.window;
    m.input_price = r.in;
    m.output_price = r.out;
    // The masked value is 0 or the bit itself, and the conversion to bool makes any non-zero value
    // true. Whether a model is free comes from its mark alone and is not worked out from its
    // prices.
    m.free = r.marks & kFree;
    // Set for every row, since the table has no column for it. A model without tool support would
    // have to be changed after Models returns, the way VornModels changes its entries.
    m.supports_tools = true;
    m.recommended = r.marks & kRecommended;
    m.limited = r.marks & kLimited;
    m.deprecated = r.marks & kDeprecated;
    // Without the mark the field keeps the default of ModelConfig, so only models that differ from
    // it carry a mark. The access mode below works the same way.
    if (r.marks & kResponses) m.api_type = "responses";
    if (r.marks & kAccessFree) m.access_mode = "free";
    out.push_back(std::move(m));
  }
  return out;
}

// Builds the part that all providers share. The provider is enabled whether or not a key was
// found, so this flag says nothing about usable credentials.
ProviderConfig Provider(const char* key_variable, std::string base_url, std::vector<ModelConfig> models) {
  ProviderConfig p;
  p.enabled = true;
  // The variable is read while the catalogue is being built, and its name is not kept in the
  // record. A key exported later shows up only in a catalogue built after that.
  p.key = platform::env::Get(key_variable);
  p.base_url = std::move(base_url);
  p.models = std::move(models);
  // The same value for every built-in provider; one that needs another has to overwrite it after
  // this call.
  p.attempt_timeout_ms = 1000;
  return p;
}

// The gateway's list repeats models that also appear under their own providers below, with a
// vendor prefix in the id. The figures are typed in both places and nothing links them, so a
// changed price or window has to be edited twice.
std::vector<ModelConfig> VornModels() {
  auto models = Models({
      {"qwen/qwen3-coder:free", "Qwen 3 Coder (Anonymous Free)", 262000, 0, 0, kFree | kRecommended | kAccessFree},
      {"quorvane-code", "Vorn Quorvane Code", 200000, 5, 20, kRecommended},
      {"openai/gpt-5.5", "GPT-5.5 (Subscription)", 1000000, 5, 30, kRecommended | kResponses},
      {"openai/gpt-5.4", "GPT-5.4 (Subscription)", 1000000, 2.5, 15, kResponses},
      {"openai/gpt-5.4-mini", "GPT-5.4 Mini (Subscription)", 400000, 0.75, 4.5, kResponses},
      {"openai/gpt-5.4-nano", "GPT-5.4 Nano (Subscription)", 400000, 0.2, 1.25, kResponses},
      {"openai/gpt-5.6", "GPT-5.6 Preview (Limited)", 1000000, 5, 30, kLimited | kResponses},
      {"anthropic/claude-fable-5", "Claude Fable 5 (Subscription)", 1000000, 10, 50, 0},
      {"anthropic/claude-opus-4-8", "Claude Opus 4.8 (Subscription)", 1000000, 5, 25, kRecommended},
      {"anthropic/claude-sonnet-5", "Claude Sonnet 5 (Subscription)", 1000000, 3, 15, kRecommended},
      {"anthropic/claude-sonnet-4-6", "Claude Sonnet 4.6 (Subscription)", 1000000, 3, 15, 0},
      {"xai/grok-4.3", "Grok 4.3 (Subscription)", 1000000, 1.25, 2.5, 0},
      {"xai/grok-build-0.1", "Grok Build 0.1 (Subscription)", 256000, 1, 2, 0},
      {"deepseek/deepseek-v4-flash", "DeepSeek V4 Flash (Subscription)", 1000000, 0.14, 0.28, 0},
      {"deepseek/deepseek-v4-pro", "DeepSeek V4 Pro (Subscription)", 1000000, 0.435, 0.87, 0},
      {"zhipu/glm-5.2", "GLM-5.2 (Subscription)", 1000000, 1, 2, kRecommended},
      {"zhipu/glm-5.1", "GLM-5.1 (Subscription)", 200000, 1, 2, 0},
      {"minimax/minimax-m3", "MiniMax M3 (Subscription)", 1000000, 1, 2, 0},
      {"minimax/MiniMax-M2.7", "MiniMax M2.7 (Subscription)", 204800, 0.5, 1, 0},
  });
  // The anonymous free model needs no credential at all; every other model of the
  // gateway is part of the subscription.
  models[0].credential_mode = "none";
  // Starts at 1 to leave out the anonymous model in row 0, which already has access mode "free"
  // from its mark. A row inserted before it would take over the "none" credential mode, and the
  // anonymous model would then be marked as needing a subscription.
  for (size_t i = 1; i < models.size(); ++i) {
    models[i].access_mode = "subscription";
    models[i].requires_subscription = true;
    models[i].billing_sku = "quorvane_code";
  }
  // Index 1 is the quorvane-code row. These edits go by position, so that row has to stay second
  // or the index has to move with it.
  models[1].launch_state = "soon";
  models[1].owned_by = "vorn";
  return models;
}

}  // namespace

// Builds a new catalogue on each call from the given addresses and the current environment.
// Nothing is cached, so changing the returned value does not affect later calls.
ProvidersConfig BuiltinCatalog(const ServiceAddresses& a) {
  ProvidersConfig c;
  // The two defaults belong together: the model id must be one listed under this provider, and
  // here it is the first row of VornModels. The openrouter entry lists the same id, so the id
  // alone does not say which provider is meant.
  c.default_provider = "vorn";
  c.default_model = "qwen/qwen3-coder:free";
  c.byok.enabled = true;
  c.byok.show_server_providers = true;

  // The assignment returns a reference to the stored entry, so the two lines after it change the
  // catalogue itself and not a copy. Unlike the other entries, this one takes its address from the
  // environment and not from the argument.
  auto& vorn = c.providers["vorn"] =
      Provider("ZIDIRO_ACCESS_TOKEN", platform::env::Get("ZIDIRO_CODE_GATEWAY_URL"), VornModels());
  vorn.key_source = "hosted";
  vorn.access_mode = "subscription";

  // The path is appended as plain text, so the configured address has to come without a trailing
  // slash, or the result contains a double one. In this list minimax/minimax-m3 is the one row
  // with prices and without the free marks.
  c.providers["openrouter"] = Provider(
      "OPENROUTER_API_KEY", a.openrouter + "/api/v1",
      Models({
          {"qwen/qwen3-coder:free", "Qwen 3 Coder (Free)", 262000, 0, 0, kFree | kRecommended | kAccessFree},
          {"openrouter/free", "OpenRouter Free Router", 200000, 0, 0, kFree | kAccessFree},
          {"nex-agi/nex-n2-pro:free", "Nex AGI N2 Pro (Free)", 32768, 0, 0, kFree | kAccessFree},
          {"nvidia/nemotron-3-ultra:free", "Nemotron 3 Ultra (Free)", 262144, 0, 0, kFree | kAccessFree},
          {"minimax/minimax-m3", "MiniMax M3 (OpenRouter)", 1000000, 1, 2, 0},
          {"google/gemma-4-26b-a4b-it:free", "Gemma 4 26B (Free)", 262144, 0, 0, kFree | kAccessFree},
          {"google/gemma-4-31b-it:free", "Gemma 4 31B (Free)", 262144, 0, 0, kFree | kAccessFree},
          {"meta-llama/llama-3.3-70b-instruct:free", "Llama 3.3 70B (Free)", 128000, 0, 0, kFree | kAccessFree},
          {"nvidia/nemotron-3-super-120b-a12b:free", "Nemotron 3 Super (Free)", 262144, 0, 0, kFree | kAccessFree},
          {"minimax/minimax-m2.5:free", "MiniMax M2.5 (Free)", 196608, 0, 0, kFree | kAccessFree},
          {"arcee-ai/trinity-large-preview:free", "Trinity Large (Free)", 131000, 0, 0, kFree | kAccessFree},
          {"liquid/lfm-2.5-1.2b-thinking:free", "LFM 2.5 Thinking (Free)", 32768, 0, 0, kFree | kAccessFree},
          {"qwen/qwen3-next-80b-a3b-instruct:free", "Qwen 3 Next (Free)", 262144, 0, 0, kFree | kAccessFree},
      }));

  // Ids here have no vendor prefix: claude-opus-4-8 is the model that the gateway list calls
  // anthropic/claude-opus-4-8.
  c.providers["anthropic"] = Provider("ANTHROPIC_API_KEY", "",
                                      Models({
                                          {"claude-fable-5", "Claude Fable 5", 1000000, 10, 50, kRecommended},
                                          {"claude-opus-4-8", "Claude Opus 4.8", 1000000, 5, 25, kRecommended},
                                          {"claude-sonnet-5", "Claude Sonnet 5", 1000000, 3, 15, kRecommended},
                                          {"claude-sonnet-4-6", "Claude Sonnet 4.6", 1000000, 3, 15, kRecommended},
                                          {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", 200000, 1, 5, 0},
                                          {"claude-mythos-5", "Claude Mythos 5 (Limited)", 1000000, 10, 50, kLimited},
                                      }));

  // Every row carries kResponses, so all of these models get the API type "responses". The mark
  // belongs to the model and not to the provider, so a new row has to repeat it.
  c.providers["openai"] = Provider("OPENAI_API_KEY", "",
                                   Models({
                                       {"gpt-5.5", "GPT-5.5", 1000000, 5, 30, kRecommended | kResponses},
                                       {"gpt-5.4", "GPT-5.4", 1000000, 2.5, 15, kResponses},
                                       {"gpt-5.4-mini", "GPT-5.4 Mini", 400000, 0.75, 4.5, kResponses},
                                       {"gpt-5.4-nano", "GPT-5.4 Nano", 400000, 0.2, 1.25, kResponses},
                                       {"gpt-5.6", "GPT-5.6 Preview", 1000000, 5, 30, kLimited | kResponses},
                                   }));

  // The deprecated rows are still part of the list and are only flagged. The date in their display
  // names is plain text that nothing here compares with the clock.
  c.providers["deepseek"] =
      Provider("DEEPSEEK_API_KEY", a.deepseek,
               Models({
                   {"deepseek-v4-flash", "DeepSeek V4 Flash", 1000000, 0.14, 0.28, kRecommended},
                   {"deepseek-v4-pro", "DeepSeek V4 Pro", 1000000, 0.435, 0.87, 0},
                   {"deepseek-chat", "DeepSeek Chat (Deprecated 2026-07-24)", 1000000, 0.14, 0.28, kDeprecated},
                   {"deepseek-reasoner", "DeepSeek Reasoner (Deprecated 2026-07-24)", 1000000, 0.14, 0.28, kDeprecated},
               }));

  // This entry and the next share one key variable and one host and differ in path and models.
  // They are separate providers because a provider record holds a single base address.
  c.providers["zhipu"] = Provider("ZHIPU_API_KEY", a.zhipu + "/api/paas/v4",
                                  Models({
                                      {"glm-5.2", "GLM-5.2 (Recommended)", 1000000, 1, 2, kRecommended},
                                      {"glm-5.1", "GLM-5.1 (Flagship)", 200000, 1, 2, 0},
                                      {"glm-5-turbo", "GLM-5 Turbo", 128000, 0.3, 0.6, 0},
                                      {"glm-4.7", "GLM-4.7", 128000, 1, 1, 0},
                                      {"glm-4.7-flash", "GLM-4.7 Flash (Free)", 128000, 0, 0, kFree | kAccessFree},
                                      {"glm-4.5-flash", "GLM-4.5 Flash (Free)", 128000, 0, 0, kFree | kAccessFree},
                                  }));

  // The ids repeat those of the entry above, so glm-5.2 identifies a model only together with its
  // provider name.
  c.providers["zhipu-coding"] = Provider("ZHIPU_API_KEY", a.zhipu + "/api/coding/paas/v4",
                                         Models({
                                             {"glm-5.2", "GLM-5.2 Coding", 1000000, 1, 2, kRecommended},
                                             {"glm-5.1", "GLM-5.1 Coding", 200000, 1, 2, 0},
                                             {"glm-4.7", "GLM-4.7 Coding", 128000, 1, 1, 0},
                                         }));

  // This address ends with a slash, unlike the other paths appended here, which matters to code
  // that joins a request path to it. The free rows lack kAccessFree, so free is true while the
  // access mode keeps its default.
  c.providers["gemini"] = Provider("GEMINI_API_KEY", a.gemini + "/v1beta/openai/",
                                   Models({
                                       {"gemini-3.5-flash", "Gemini 3.5 Flash", 1000000, 1.5, 9, kRecommended},
                                       {"gemini-3-flash", "Gemini 3 Flash", 1000000, 0, 0, kFree},
                                       {"gemini-3-pro", "Gemini 3 Pro", 1000000, 1.25, 10, 0},
                                       {"gemini-2.5-flash", "Gemini 2.5 Flash", 1000000, 0, 0, kFree},
                                       {"gemini-2.5-pro", "Gemini 2.5 Pro", 1000000, 1.25, 10, 0},
                                   }));

  // The alias row repeats the window and prices of grok-4.3 by hand, so it does not follow when
  // that row is edited.
  c.providers["xai"] = Provider("XAI_API_KEY", "",
                                Models({
                                    {"grok-4.3", "Grok 4.3", 1000000, 1.25, 2.5, kRecommended},
                                    {"grok-build-0.1", "Grok Build 0.1", 256000, 1, 2, 0},
                                    {"grok-latest", "Grok Latest Alias", 1000000, 1.25, 2.5, 0},
                                }));

  // Kept as a reference for the edit after the table. The ids are in mixed case here, while the
  // gateway list writes the first one as minimax/minimax-m3.
  auto& minimax = c.providers["minimax"] =
      Provider("MINIMAX_API_KEY", a.minimax + "/v1",
               Models({
                   {"MiniMax-M3", "MiniMax M3", 1000000, 1, 2, 0},
                   {"MiniMax-M2.7", "MiniMax M2.7", 204800, 0.5, 1, 0},
                   {"MiniMax-M2.7-highspeed", "MiniMax M2.7 Highspeed", 204800, 0.5, 1, 0},
                   {"MiniMax-M2.5", "MiniMax M2.5", 204800, 0.5, 1, 0},
                   {"MiniMax-M2.5-highspeed", "MiniMax M2.5 Highspeed", 204800, 0.5, 1, 0},
               }));
  // Index 0 is the MiniMax-M3 row, which has to stay first for this to reach the right model. The
  // source has no column in Row, so it is set afterwards.
  minimax.models[0].source = "openrouter-verified";

  // Two rows have zero prices but no kFree mark, so their free flag is false; a price of 0 alone
  // does not make a model free.
  c.providers["mistral"] = Provider("MISTRAL_API_KEY", a.mistral + "/v1",
                                    Models({
                                        {"mistral-medium-latest", "Mistral Medium 3.5", 256000, 1.5, 7.5, kRecommended},
                                        {"mistral-small-latest", "Mistral Small 4", 128000, 0, 0, 0},
                                        {"devstral-latest", "Devstral Latest", 128000, 0, 0, 0},
                                        {"codestral-latest", "Codestral (Free)", 32000, 0, 0, kFree},
                                        {"ministral-8b-latest", "Ministral 8B (Free)", 128000, 0, 0, kFree},
                                    }));
  return c;
}

}  // namespace quorvane::config
