// Agent modes: a role text, extra instructions, the tool groups the agent may use and,
// optionally, the files it may touch.
//
// Nine modes are built in; a project adds or replaces modes in ".quorvane/modes.yaml",
// which a watcher follows while the manager lives. The manager holds the definitions
// only: which mode a conversation works in is its own (ActiveMode), so two sessions
// that run at once each keep theirs.
//
//   auto defs = std::make_shared<Manager>(workspace);
//   auto mode = std::make_shared<ActiveMode>(defs, "architect");   // one run's mode
//   ctx = WithActiveMode(ctx, mode);                                // the tools read it
//   IsToolAllowed("write_file", mode->Get());                       // false
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"

namespace quorvane::modes {

struct FileRestriction {
  std::string Regex;        // "regex": searched in a file path
  std::string Description;  // "description"
  bool operator==(const FileRestriction&) const = default;
};

struct Mode {
  std::string Slug;                               // "slug"
  std::string Name;                               // "name"
  std::string RoleDefinition;                     // "role_definition"
  std::string CustomInstructions;                 // "custom_instructions"
  std::vector<std::string> ToolGroups;            // "tool_groups"
  std::vector<FileRestriction> FileRestrictions;  // "file_restrictions", left out when empty
  std::string Source;                             // "source": "" built in, "project" from the file
  bool operator==(const Mode&) const = default;
};

struct Config {
  std::vector<Mode> CustomModes;  // "custom_modes"
};

base::Json ToJson(const Mode& m);
[[nodiscard]] base::Result<Mode> ModeFromJson(const base::Json& j);

// The groups and their tools.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ToolGroupTable();
// The nine built-in modes in order; the first ("code") is the fallback.
const std::vector<Mode>& BuiltinModes();

// May the tool run in the mode: tools of the "always" group in every mode; else a group
// of the mode that lists it; the "mcp" group also admits every tool no other group
// names. Unknown group names are ignored.
bool IsToolAllowed(std::string_view tool, const Mode& mode);
// Whether the mode may touch the file, and the reason when not ("Mode <name> is
// restricted to: <descriptions>").
std::pair<bool, std::string> CanAccessFile(const Mode& mode, std::string_view path);

inline constexpr std::string_view kModesFile = ".quorvane/modes.yaml";

class Loader {
 public:
  // Reads and parses a project's modes file, `relative` to `workspace` and opened beneath
  // it: a link that leaves the workspace (or a /proc link) is a read failure;
  // "failed to parse modes config: ..." on bad YAML, a read failure unchanged.
  [[nodiscard]] base::Result<Config> LoadBeneath(const std::filesystem::path& workspace,
                                                 const std::filesystem::path& relative) const;
  // Parses the text of a modes file.
  [[nodiscard]] base::Result<Config> Parse(const std::string& text) const;
};

struct ManagerOptions {
  // How often the watcher looks at the modes file; zero starts no watcher.
  std::chrono::milliseconds watch_interval{2000};
};

class Manager {
 public:
  using ModeChangeCallback = std::function<void(const std::string& slug)>;

  // Loads the modes file and starts the watcher, which stops when the manager goes.
  explicit Manager(std::filesystem::path workspace, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The custom mode with the slug, else the built-in one, else "code".
  Mode Find(std::string_view slug) const;
  // Whether a mode has the slug.
  bool Has(std::string_view slug) const;
  // Told of every switch of a conversation's mode (ActiveMode::Set), with the new slug;
  // it runs on the switching thread and must not call the manager.
  void SetOnModeChange(ModeChangeCallback cb);
  // Told each time the modes file was loaded again.
  void SetOnReload(std::function<void()> cb);
  // Reads the modes file again. A file that cannot be read or parsed changes nothing
  // and is warned about once per version of the file.
  void LoadFromProject();
  // The watcher's look at the file, once every period: LoadFromProject when the file is
  // newer than the version last loaded and is not the version last warned about. A
  // missing file, or one whose time went back, changes nothing.
  void ReloadIfChanged();
  // The custom modes by slug (for listing).
  std::map<std::string, Mode> CustomModes() const;

 private:
  friend class ActiveMode;
  void Watch(const base::Context& ctx, std::chrono::milliseconds interval);
  void Switched(const std::string& slug) const;

  std::filesystem::path workspace_;
  Loader loader_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Mode> custom_;
  std::optional<std::filesystem::file_time_type> loaded_mtime_;
  std::optional<std::filesystem::file_time_type> warned_mtime_;  // the bad version warned about
  mutable std::mutex callbacks_mu_;
  ModeChangeCallback on_change_;
  std::function<void()> on_reload_;

  // The file watcher; cancelled and joined first when the manager goes.
  base::TaskGroup watcher_{"modes watcher"};
};

// The mode one conversation works in, by slug over the manager's definitions: a run
// starts in its session's mode, switch_mode and task_boundary change it for the rest of
// the run, and the session keeps what the run ended in. Safe to share between the
// threads of one run; two runs never share one.
class ActiveMode {
 public:
  // Without definitions only the built-in modes are known.
  explicit ActiveMode(std::shared_ptr<Manager> definitions, std::string slug = "code");

  // The mode by the definitions as they stand now (a custom mode dropped from the file
  // reads as "code" while its slug stays).
  Mode Get() const;
  std::string Slug() const;
  // "mode <slug> not found" when no mode has the slug; the manager's listener hears
  // of a switch.
  [[nodiscard]] base::Status Set(std::string_view slug);
  std::pair<bool, std::string> CanAccessFile(std::string_view path) const { return modes::CanAccessFile(Get(), path); }
  const std::shared_ptr<Manager>& Definitions() const { return defs_; }

 private:
  std::shared_ptr<Manager> defs_;
  mutable std::mutex mu_;
  std::string slug_;
};

// A context that carries the run's mode to the tools; ActiveModeOf reads it back (null
// when none was set).
base::Context WithActiveMode(const base::Context& ctx, std::shared_ptr<ActiveMode> mode);
std::shared_ptr<ActiveMode> ActiveModeOf(const base::Context& ctx);
// The context's mode, or the first built-in mode when it carries none.
Mode ModeOf(const base::Context& ctx);

std::unique_ptr<Manager> NewManager(const std::filesystem::path& workspace);

}  // namespace quorvane::modes
