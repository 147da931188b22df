// A process environment without any provider key or registry switch, and HOME in a
// fresh folder, for the life of the object.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/env.hpp"
#include "support/fixtures.hpp"

namespace quorvane::test {

class CleanEnv {
 public:
  CleanEnv() {
    for (const char* name : {
             "QUORVANE_OPENROUTER_KEY",
             "QUORVANE_DEEPSEEK_KEY",
             "QUORVANE_GEMINI_KEY",
             "QUORVANE_MOONSHOT_KEY",
             "QUORVANE_ZHIPU_KEY",
             "ZIDIRO_ACCESS_TOKEN",
             "ZIDIRO_CODE_GATEWAY_URL",
             "OPENROUTER_API_KEY",
             "ANTHROPIC_API_KEY",
             "OPENAI_API_KEY",
             "DEEPSEEK_API_KEY",
             "ZHIPU_API_KEY",
             "GEMINI_API_KEY",
             "XAI_API_KEY",
             "MINIMAX_API_KEY",
             "MISTRAL_API_KEY",
             "QUORVANE_DEBUG",
             "QUORVANE_DISABLE_PROJECT_ENV_LOCAL",
             "QUORVANE_ENABLE_PROJECT_ENV_LOCAL",
             "OPENROUTER_MODELS_URL",
         }) {
      env_.Set(name, std::nullopt);
    }
  }
  // Sets a variable for the life of the fixture (nullopt unsets it; a variable a test
  // file may set is registered here first so it is restored afterwards).
  void Set(const std::string& name, std::optional<std::string> value) { env_.Set(name, std::move(value)); }
  const TempHome& home() const { return home_; }

 private:
  platform::env::ScopedEnv env_;
  TempHome home_;
};

}  // namespace quorvane::test
