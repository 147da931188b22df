/*
 * Loads lists of command lines from the workspace's hooks file and runs the list of a triggered
 * event on a background task. The config starts empty, so Trigger does nothing until LoadHooks has
 * succeeded. Trigger takes a snapshot of the config and the task works from it, so a reload does
 * not change commands already under way. mu_ guards the config, the distrust reason and the
 * warning flag, while tasks_mu_ keeps Trigger and Wait from using the task group at once.
 */
#include "workflow/hooks.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::workflow {

namespace fs = std::filesystem;

namespace {

// An absent key or null means no commands. One item that is not a string rejects the whole list
// instead of being skipped.
base::Result<std::vector<std::string>> Commands(const base::Json& j, const char* key) {
  const base::Json* v = base::json::Find(j, key);
  if (v == nullptr || v->is_null()) return std::vector<std::string>{};
  if (!v->is_array()) return base::Fail(base::Errorf("\"{}\" must be a list of command lines", key));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return base::Fail(base::Errorf("\"{}\" must be a list of command lines", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// trust_ reads the members cwd_ and options_, not the moved-from parameters, so those two must
// stay declared before it.
HookManager::HookManager(fs::path cwd, Options options)
    : cwd_(std::move(cwd)),
      options_(std::move(options)),
      trust_(options_.trust ? std::move(*options_.trust) : safeguard::WorkspaceTrust::ForWorkspace(cwd_)) {}

// Cancelling first keeps the join from waiting for the remaining commands, since the task checks
// its context before each one.
HookManager::~HookManager() {
  tasks_.Cancel();
  tasks_.Join();
}

base::Status HookManager::LoadHooks() {
  std::unique_lock lock(mu_);
  // Old state is dropped before reading, so a failed load leaves no commands to run, not the
  // previous ones.
  config_ = std::make_shared<HookConfig>();
  untrusted_.reset();
  warned_ = false;
  const fs::path file = cwd_ / kHooksFile;
  // Read beneath the workspace: a hooks file that is a link leading out is not loaded.
  auto text = platform::ReadFileBeneath(cwd_, kHooksFile);
  if (!text) {
    // Having no hooks file is normal and leaves the empty config in place.
    if (text.error().IsNotFound()) return base::Ok();
    return base::Fail(text.error());
  }
  auto parsed = base::json::Parse(*text);
  if (!parsed) return base::Fail(base::Error::Wrap("failed to parse hooks.json", parsed.error()));
  if (!parsed->is_object()) return base::Fail(base::Error("failed to parse hooks.json: not a JSON object"));
  // Filled on the side and published only once all three lists have parsed, so a bad list does not
  // leave a partial config.
  auto cfg = std::make_shared<HookConfig>();
  for (auto [key, list] : {std::pair{"on_start", &cfg->on_start}, std::pair{"on_shutdown", &cfg->on_shutdown},
                           std::pair{"on_session_created", &cfg->on_session_created}}) {
    auto cmds = Commands(*parsed, key);
    if (!cmds) return base::Fail(base::Error::Wrap("failed to parse hooks.json", cmds.error()));
    *list = std::move(*cmds);
  }
  // A file that is not approved does not fail the load. The reason is kept, and Trigger skips the
  // commands because of it.
  if (auto st = trust_.CheckScript(file); !st) untrusted_ = st.error().message();
  config_ = std::move(cfg);
  return base::Ok();
}

HookConfig HookManager::Config() const {
  std::shared_lock lock(mu_);
  return *config_;
}

void HookManager::Trigger(const std::string& event) {
  std::shared_ptr<const HookConfig> cfg;
  {
    // Exclusive rather than shared because warned_ may be written below.
    std::unique_lock lock(mu_);
    cfg = config_;
    const std::vector<std::string>* list = event == "on_start"             ? &cfg->on_start
                                           : event == "on_shutdown"        ? &cfg->on_shutdown
                                           : event == "on_session_created" ? &cfg->on_session_created
                                                                           : nullptr;
    // Unknown events stop here, which is why the task's own choice of list can treat
    // on_session_created as the remaining case.
    if (list == nullptr || list->empty()) return;
    if (untrusted_) {
      // Warns once per load; LoadHooks clears the flag.
      if (!warned_) {
        base::log::Warnf("[Hooks] Skipping the commands of {}: {}", (cwd_ / kHooksFile).string(), *untrusted_);
        warned_ = true;
      }
      return;
    }
    base::log::Printf("[Hooks] Triggering event: {} ({} commands)", event, list->size());
  }
  std::lock_guard tl(tasks_mu_);
  // The task holds its own reference to the config, which keeps the list alive after a reload. A
  // failing command is logged and the next one still runs.
  tasks_.Spawn("hook-" + event, [this, cfg, event](const base::Context& ctx) {
    const auto& list = event == "on_start" ? cfg->on_start : event == "on_shutdown" ? cfg->on_shutdown : cfg->on_session_created;
    for (const auto& line : list) {
      if (ctx.Done()) return;
      if (auto st = RunCommand(ctx, line); !st) {
        base::log::Printf("[Hooks] Error executing '{}': {}", line, st.error().message());
      }
    }
  });
}

void HookManager::Wait() {
  // Held during the join, so a Trigger with commands to run blocks until the wait is over.
  std::lock_guard tl(tasks_mu_);
  tasks_.Join();
}

base::Status HookManager::RunCommand(const base::Context& ctx, const std::string& line) const {
  std::vector<std::string> words = base::Fields(line);
  // A blank line counts as success and starts no process.
  if (words.empty()) return base::Ok();
  platform::ProcessOptions o;
  o.args = std::move(words);
  o.dir = cwd_.string();
  // The error below quotes only stdout_text, so the output is combined.
  o.combine_output = true;
  o.collect_limit = options_.output_limit;
  o.timeout = options_.timeout;
  auto r = platform::RunProcess(ctx, std::move(o));
  if (!r) return base::Fail(base::Wrapf(r.error(), "{} (output: )", r.error().message()));
  if (auto st = r->Check(); !st) {
    return base::Fail(base::Wrapf(st.error(), "{} (output: {})", st.error().message(), r->stdout_text));
  }
  base::log::Printf("[Hooks] Executed: {}", line);
  return base::Ok();
}

}  // namespace quorvane::workflow
