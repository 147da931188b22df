/*
 * Keeps shared notes as Markdown files in the workspace's .quorvane/scratchpad and joins them into
 * one text for the prompt. NewScratchpadManager makes the folder before it builds the manager that
 * writes, reads and empties it. Each operation opens the workspace afresh and compares real paths,
 * so a folder replaced by a link after construction is still noticed. mu_ lets readers share and
 * gives WriteNote and Cleanup the folder alone.
 */
#include "agent/plan/scratchpad.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent::plan {

namespace fs = std::filesystem;

namespace {

// The name is one path component to which ".md" is added: "plan" is kept as plan.md, while "a/b"
// is refused.
bool ValidNoteName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

constexpr std::string_view kPadFolder = ".quorvane/scratchpad";

// The folder a write into the scratchpad must land in: the workspace's real path and the
// scratchpad's own names, no link between.
fs::path ExpectedFolder(const platform::Beneath& ws) { return ws.root() / ".quorvane" / "scratchpad"; }

}  // namespace

ScratchpadManager::ScratchpadManager(fs::path working_folder)
    : working_folder_(std::move(working_folder)), root_(working_folder_ / ".quorvane" / "scratchpad") {}

base::Result<std::unique_ptr<ScratchpadManager>> NewScratchpadManager(const fs::path& working_folder) {
  // The lambda gathers the early returns so that each failure gets the same prefix below.
  auto made = [&]() -> base::Status {
    auto ws = platform::Beneath::Open(working_folder);
    if (!ws) return base::Fail(ws.error());
    // The folder is made beneath the workspace (the note's name only places it).
    auto target = ws->OpenForWrite(std::string(kPadFolder) + "/note.md", true);
    if (!target) return base::Fail(target.error());
    if (target->folder() != ExpectedFolder(*ws)) {
      return base::Fail(base::Errorf("{} is reached through a link", kPadFolder));
    }
    return base::Ok();
  }();
  if (!made) return base::Fail(base::Error::Wrap("failed to create scratchpad dir", made.error()));
  return std::make_unique<ScratchpadManager>(working_folder);
}

// Takes no lock itself: Cleanup calls it while holding mu_, which one thread must not lock twice.
base::Result<fs::path> ScratchpadManager::CheckedRoot() const {
  auto ws = platform::Beneath::Open(working_folder_);
  if (!ws) return base::Fail(ws.error());
  auto dir = ws->OpenRead(kPadFolder);
  if (!dir) return base::Fail(dir.error());
  if (!dir->is_dir() || dir->real() != ExpectedFolder(*ws)) {
    return base::Fail(base::Errorf("{} is reached through a link", kPadFolder));
  }
  return dir->real();
}

base::Status ScratchpadManager::WriteNote(const std::string& name, const std::string& content) {
  if (!ValidNoteName(name)) return base::Fail(fmt::format("invalid note name {}", base::Quote(name)));
  // The time stamp is part of the file, so ReadNotes returns it along with the content.
  std::string text = fmt::format("<!-- Last Updated: {} -->\n{}", base::FormatRFC3339(base::SystemClock::now()), content);
  std::unique_lock lock(mu_);
  auto ws = platform::Beneath::Open(working_folder_);
  if (!ws) return base::Fail(base::Error::Wrap("write note", ws.error()));
  const std::string file = name + ".md";
  auto target = ws->OpenForWrite(std::string(kPadFolder) + "/" + file, false);
  if (!target) return base::Fail(base::Error::Wrap("write note", target.error()));
  // Written into the held folder, under the note's own name: a note that is a link is
  // replaced, never followed.
  if (target->folder() != ExpectedFolder(*ws) || target->name() != file) {
    return base::Fail(base::Errorf("write note: {}/{} is reached through a link", kPadFolder, file));
  }
  return target->Write(text, 0644);
}

base::Result<std::map<std::string, std::string>> ScratchpadManager::ReadNotes() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> notes;
  auto ws = platform::Beneath::Open(working_folder_);
  if (!ws) return base::Fail(base::Error::Wrap("read scratchpad dir", ws.error()));
  auto dir = ws->OpenRead(kPadFolder);
  if (!dir) return base::Fail(base::Error::Wrap("read scratchpad dir", dir.error()));
  if (!dir->is_dir() || dir->real() != ExpectedFolder(*ws)) {
    return base::Fail(base::Errorf("read scratchpad dir: {} is reached through a link", kPadFolder));
  }
  auto listed = dir->List();
  if (!listed) return base::Fail(base::Error::Wrap("read scratchpad dir", listed.error()));
  for (auto& e : *listed) {
    std::string& name = e.name;
    size_t dot = name.rfind('.');
    // Only the last extension counts and case matters: "a.b.md" is a note, "a.MD" is not.
    if (dot == std::string::npos || name.substr(dot) != ".md") continue;
    // A link is no note: one planted in the workspace would send a file from
    // elsewhere to the model. The file opened must be the entry itself.
    auto file = ws->OpenRead(std::string(kPadFolder) + "/" + name);
    if (!file || !file->is_regular() || file->real() != ExpectedFolder(*ws) / name) continue;
    auto text = file->ReadAll();
    // A note that cannot be read is left out; the others are still returned.
    if (!text) continue;
    // The key keeps its ".md". The name is moved out only here because the path checks above still
    // need it.
    notes.emplace(std::move(name), std::move(*text));
  }
  return notes;
}

std::string ScratchpadManager::GetSummary() const {
  // ReadNotes takes mu_, so no lock may be held here. A failed read gives the same kNoNotes text
  // as an empty folder.
  auto notes = ReadNotes();
  if (!notes || notes->empty()) return std::string(kNoNotes);
  std::string out = "=== SHARED SCRATCHPAD ===\n";
  for (const auto& [name, content] : *notes) out += fmt::format("\n### {}\n{}\n", name, content);
  return out;
}

base::Status ScratchpadManager::Cleanup() {
  std::unique_lock lock(mu_);
  // Only the folder itself is emptied, never what a link in its place leads to.
  auto real = CheckedRoot();
  if (!real) return base::Fail(base::Error::Wrap("read scratchpad dir", real.error()));
  std::error_code ec;
  fs::directory_iterator it(*real, ec);
  if (ec) return base::Fail(fmt::format("read scratchpad dir: {}", ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Fail(fmt::format("read scratchpad dir: {}", ec.message()));
    std::error_code rm;
    // Subfolders go with their contents, while a link is removed itself and its target left alone.
    // The first failure stops the loop, with earlier entries already gone; the scratchpad folder
    // stays.
    fs::remove_all(it->path(), rm);
    if (rm) return base::Fail(fmt::format("remove {}: {}", it->path().string(), rm.message()));
  }
  return {};
}

std::string ScratchpadForPrompt(const std::string& summary) {
  // The limit counts bytes, and a summary of exactly that size passes unchanged. Cutting with
  // TruncateUTF8 avoids splitting a character; the notice is added on top of the limit.
  if (summary.size() <= kScratchpadPromptLimit) return summary;
  return std::string(base::TruncateUTF8(summary, kScratchpadPromptLimit)) +
         "\n... (scratchpad truncated; call read_scratchpad)";
}

}  // namespace quorvane::agent::plan
