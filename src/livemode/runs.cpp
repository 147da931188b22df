/*
 * Keeps a process's unfinished messenger runs in a map and mirrors that map to a JSON file of its
 * own. Begin, End, Started and StartQueued change the map under one mutex, and WriteLocked then
 * rewrites the whole file before the mutex is released, so file writes follow the order of the
 * changes. TakeInterrupted goes the other way: it claims files named after other processes and
 * turns their entries back into records. RecordJson and RecordOf are the two halves of that format
 * and must use the same keys.
 */
#include "livemode/runs.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/websocket.hpp"

namespace quorvane::livemode {

namespace fs = std::filesystem;
using base::Json;

namespace {

Json RecordJson(const RunRecord& r) {
  Json target = Json::object();
  target["platform"] = r.Target.Platform;
  if (r.Target.ChatID != 0) target["chat_id"] = r.Target.ChatID;
  base::json::PutNonEmpty(target, "guild_id", r.Target.GuildID);
  base::json::PutNonEmpty(target, "channel_id", r.Target.ChannelID);
  base::json::PutNonEmpty(target, "thread_id", r.Target.ThreadID);
  base::json::PutNonEmpty(target, "user_id", r.Target.UserID);
  Json j = Json::object();
  j["platform"] = r.Platform;
  j["target"] = std::move(target);
  j["session_id"] = r.SessionID;
  j["text"] = r.Text;
  if (r.Queued) j["queued"] = true;
  base::json::PutNonEmpty(j, "queued_id", r.QueuedID);
  base::json::PutNonEmpty(j, "owner_id", r.OwnerID);
  base::json::PutNonEmpty(j, "owner_name", r.OwnerName);
  return j;
}

RunRecord RecordOf(const Json& j) {
  RunRecord r{.Platform = base::json::GetString(j, "platform"),
              .SessionID = base::json::GetString(j, "session_id"),
              .Text = base::json::GetString(j, "text"),
              .Queued = base::json::GetBool(j, "queued"),
              .QueuedID = base::json::GetString(j, "queued_id"),
              .OwnerID = base::json::GetString(j, "owner_id"),
              .OwnerName = base::json::GetString(j, "owner_name")};
  // A missing target, or one that is not an object, leaves Target default-constructed; the rest of
  // the record is still used.
  if (const Json* t = base::json::Find(j, "target"); t && t->is_object()) {
    r.Target = state::MessengerTarget{.Platform = base::json::GetString(*t, "platform"),
                                      .ChatID = base::json::GetInt(*t, "chat_id"),
                                      .GuildID = base::json::GetString(*t, "guild_id"),
                                      .ChannelID = base::json::GetString(*t, "channel_id"),
                                      .ThreadID = base::json::GetString(*t, "thread_id"),
                                      .UserID = base::json::GetString(*t, "user_id")};
  }
  return r;
}

// The process id a file of the folder is named after ("123.json"), or 0.
int PidOf(const fs::path& file) {
  // A claimed file such as ".123.json.taken-77" has the extension ".taken-77", so a later scan
  // passes over it.
  if (file.extension() != ".json") return 0;
  const std::string stem = file.stem().string();
  int pid = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), pid);
  // The whole stem must be a positive number: "12a" stops before its end, "-5" parses but is not
  // positive, and a number too large for int sets the error.
  if (ec != std::errc() || end != stem.data() + stem.size() || pid <= 0) return 0;
  return pid;
}

}  // namespace

// The file path is built from the member dir_, which is declared first and so already set; the
// parameter has been moved from by then.
RunLedger::RunLedger(fs::path dir)
    : dir_(std::move(dir)), own_(dir_ / fmt::format("{}.json", platform::ws::CurrentProcess())) {}

uint64_t RunLedger::Begin(RunRecord record) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++last_;
  runs_[id] = std::move(record);
  WriteLocked();
  return id;
}

void RunLedger::End(uint64_t id) {
  std::lock_guard lock(mu_);
  // An unknown or already ended id changes nothing, so a second End is harmless and writes no
  // file.
  if (runs_.erase(id) == 0) return;
  WriteLocked();
}

void RunLedger::Started(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end() || !it->second.Queued) return;
  it->second.Queued = false;
  it->second.QueuedID.clear();
  WriteLocked();
}

std::optional<std::pair<uint64_t, RunRecord>> RunLedger::StartQueued(const std::string& queued_id) {
  // Records can wait with an empty QueuedID, and an empty argument would match one of them.
  if (queued_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (auto& [id, r] : runs_) {
    if (!r.Queued || r.QueuedID != queued_id) continue;
    // Copied before the flags are cleared: the caller gets the record as it waited, with Queued
    // still true and its QueuedID, while the stored one no longer matches a second call.
    RunRecord was = r;
    r.Queued = false;
    r.QueuedID.clear();
    WriteLocked();
    return std::pair<uint64_t, RunRecord>(id, std::move(was));
  }
  return std::nullopt;
}

// The caller holds mu_. With no runs left the file is removed instead of holding an empty list.
void RunLedger::WriteLocked() {
  std::error_code ec;
  if (runs_.empty()) {
    fs::remove(own_, ec);
    return;
  }
  Json list = Json::array();
  for (const auto& [id, r] : runs_) list.push_back(RecordJson(r));
  base::Status st = platform::MakeDirs(dir_, 0700);
  if (st) st = platform::WriteFileAtomicUnsynced(own_, base::json::Dump(list), 0600);
  if (!st) base::log::Warnf("Live Mode: failed to keep the runs under way: {}", st.error().message());
}

std::vector<RunRecord> RunLedger::TakeInterrupted() {
  std::vector<RunRecord> out;
  std::error_code ec;
  std::vector<fs::path> files;
  // Paths are gathered first and renamed afterwards, so the folder does not change under the
  // iterator. A folder that cannot be opened gives an empty result.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    const int pid = PidOf(file);
    if (pid == 0 || file == own_ || platform::ProcessRunsOurExecutable(pid)) continue;
    files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // Claimed by renaming: of two programs starting together, one tells.
    const fs::path claimed = dir_ / fmt::format(".{}.taken-{}", file.filename().string(),
                                                platform::ws::CurrentProcess());
    std::error_code rename_ec;
    fs::rename(file, claimed, rename_ec);
    if (rename_ec) continue;
    auto text = platform::ReadFile(claimed);
    // Removed before parsing, so malformed content is dropped here and not met again at the next
    // start.
    fs::remove(claimed, rename_ec);
    if (!text) continue;
    auto list = base::json::Parse(*text);
    if (!list || !list->is_array()) continue;
    for (const Json& j : *list) {
      if (j.is_object()) out.push_back(RecordOf(j));
    }
  }
  return out;
}

}  // namespace quorvane::livemode
