// Agent modes: a role text, extra instructions, the tool groups the agent may use and,
// optionally, the files it may touch.
//
// Nine modes are built in; a project adds or replaces modes in ".quorvane/modes.yaml",
// which a watcher follows while the manager lives. The active mode starts as "code".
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

  // The custom mode with the active slug, else the built-in one, else "code".
  Mode GetActiveMode() const;
  // "mode <slug> not found" when no mode has the slug.
  [[nodiscard]] base::Status SetMode(std::string_view slug);
  // Runs while the manager's write lock is held: it must not call the manager.
  void SetOnModeChange(ModeChangeCallback cb);
  // Whether the active mode may touch the file, and the reason when not.
  std::pair<bool, std::string> CanAccessFile(std::string_view path) const;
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
  void Watch(const base::Context& ctx, std::chrono::milliseconds interval);

  std::filesystem::path workspace_;
  Loader loader_;
  mutable std::shared_mutex mu_;
  std::string active_ = "code";
  std::map<std::string, Mode> custom_;
  ModeChangeCallback on_change_;
  std::optional<std::filesystem::file_time_type> loaded_mtime_;
  std::optional<std::filesystem::file_time_type> warned_mtime_;  // the bad version warned about

  // The file watcher; cancelled and joined first when the manager goes.
  base::TaskGroup watcher_{"modes watcher"};
};

std::unique_ptr<Manager> NewManager(const std::filesystem::path& workspace);

}  // namespace quorvane::modes
