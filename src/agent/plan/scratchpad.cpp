#include "agent/plan/scratchpad.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent::plan {

namespace fs = std::filesystem;

namespace {

bool ValidNoteName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

base::Result<std::unique_ptr<ScratchpadManager>> NewScratchpadManager(const fs::path& working_folder) {
  fs::path root = working_folder / ".quorvane" / "scratchpad";
  if (auto st = platform::MakeDirs(root, 0755); !st) {
    return base::Fail(base::Error::Wrap("failed to create scratchpad dir", st.error()));
  }
  return std::make_unique<ScratchpadManager>(root);
}

base::Status ScratchpadManager::WriteNote(const std::string& name, const std::string& content) {
  if (!ValidNoteName(name)) return base::Fail(fmt::format("invalid note name {}", base::Quote(name)));
  std::string text = fmt::format("<!-- Last Updated: {} -->\n{}", base::FormatRFC3339(base::SystemClock::now()), content);
  std::unique_lock lock(mu_);
  return platform::WriteFileAtomic(root_ / (name + ".md"), text, 0644);
}

base::Result<std::map<std::string, std::string>> ScratchpadManager::ReadNotes() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> notes;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return base::Fail(fmt::format("read scratchpad dir: {}", ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".md") continue;
    // A link is no note: one planted in the workspace would send a file from
    // elsewhere to the model.
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    auto text = platform::ReadFile(it->path());
    if (!text) continue;
    notes.emplace(std::move(name), std::move(*text));
  }
  return notes;
}

std::string ScratchpadManager::GetSummary() const {
  auto notes = ReadNotes();
  if (!notes || notes->empty()) return std::string(kNoNotes);
  std::string out = "=== SHARED SCRATCHPAD ===\n";
  for (const auto& [name, content] : *notes) out += fmt::format("\n### {}\n{}\n", name, content);
  return out;
}

base::Status ScratchpadManager::Cleanup() {
  std::unique_lock lock(mu_);
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return base::Fail(fmt::format("read scratchpad dir: {}", ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Fail(fmt::format("read scratchpad dir: {}", ec.message()));
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) return base::Fail(fmt::format("remove {}: {}", it->path().string(), rm.message()));
  }
  return {};
}

std::string ScratchpadForPrompt(const std::string& summary) {
  if (summary.size() <= kScratchpadPromptLimit) return summary;
  return std::string(base::TruncateUTF8(summary, kScratchpadPromptLimit)) +
         "\n... (scratchpad truncated; call read_scratchpad)";
}

}  // namespace quorvane::agent::plan
