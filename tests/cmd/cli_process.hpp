// Runs the real quorvane executable for the management command tests: a temporary HOME
// of its own, the account service and the model list pointed at unreachable loopback
// ports unless a test names its own, and no key or token from the test's environment.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace quorvane::cmd {

struct CliRun {
  int code = -1;
  std::string out, err;
};

class CliProcessTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;  // keys sorted: compares whole files regardless of order

  // Runs quorvane with `args`; `env` entries ("NAME=value") come after the defaults.
  CliRun Qv(std::vector<std::string> args, std::vector<std::string> env = {}, const std::string& dir = "") {
    auto r = platform::RunProcess(base::Context::Background(), Options(std::move(args), std::move(env), dir));
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->exit_code, r->stdout_text, r->stderr_text};
  }
  // The same, started and left running.
  base::Result<std::unique_ptr<platform::Process>> Start(std::vector<std::string> args,
                                                          std::vector<std::string> env = {}) {
    return platform::Process::Start(base::Context::Background(), Options(std::move(args), std::move(env), ""));
  }

  platform::ProcessOptions Options(std::vector<std::string> args, std::vector<std::string> env,
                                   const std::string& dir) const {
    platform::ProcessOptions o;
    o.args = {QV_BINARY};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.extra_env = {"HOME=" + home_.path().string(),
                   "ZIDIRO_API_URL=http://127.0.0.1:1",
                   "ZIDIRO_ACCESS_TOKEN=",
                   "ZIDIRO_WEB_URL=",
                   "OPENROUTER_MODELS_URL=http://127.0.0.1:1/models",
                   "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=",
                   "QUORVANE_DEBUG=",
                   "QUORVANE_OPENROUTER_KEY=",
                   "QUORVANE_DEEPSEEK_KEY=",
                   "QUORVANE_GEMINI_KEY=",
                   "QUORVANE_MOONSHOT_KEY=",
                   "QUORVANE_ZHIPU_KEY=",
                   "EDITOR="};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    o.dir = dir.empty() ? home_.path().string() : dir;
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  std::filesystem::path Product() const { return home_.path() / ".quorvane"; }
  std::string ReadProduct(const std::string& name) const { return home_.Read(".quorvane/" + name); }
  void WriteProduct(const std::string& name, const std::string& text) const { home_.Write(".quorvane/" + name, text); }

  // settings.json as a JSON value (null when it does not parse).
  json Settings() const { return json::parse(ReadProduct("settings.json"), nullptr, false); }
  // Writes the default settings (through a command), then applies `patch` to the file.
  void PatchSettings(const json& patch) {
    if (!std::filesystem::exists(Product() / "settings.json")) {
      ASSERT_EQ(Qv({"config", "get", "theme"}).code, 0);
    }
    json s = Settings();
    s.merge_patch(patch);
    WriteProduct("settings.json", s.dump(2));
  }

  test::TempDir home_{"qv-home"};
};

}  // namespace quorvane::cmd
