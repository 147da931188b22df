// The messenger runs a program has under way, and the texts a chat was told are queued,
// kept on disk so that a run the program never finished (it was stopped or killed
// mid-answer) and a queued text whose turn never came are told in their chat by the
// next program that starts live mode. Each process keeps its own file, `<pid>.json` in
// the folder given (live mode uses `live-runs` in the product folder), rewritten
// atomically at every change; so processes sharing the folder never write each other's
// records.
//
//   RunLedger runs(dir);
//   const uint64_t id = runs.Begin({.Platform = "telegram", .Target = chat, .SessionID = s, .Text = text});
//   ... the run ...
//   runs.End(id);                                   // not reached when the process dies
//   runs.Begin({..., .Queued = true, .QueuedID = q.ID});      // a text told it is queued
//   if (auto r = runs.StartQueued(q.ID)) ... run it, then runs.End(r->first);
//   for (const RunRecord& r : runs.TakeInterrupted()) tell(r);   // at the next start
//
// A file belongs to a process that is gone when no process of that id runs this
// program's executable; the one that takes it renames it first, so two programs
// starting together never both tell. Failures to write are logged: the run goes on.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/state.hpp"

namespace quorvane::livemode {

struct RunRecord {
  std::string Platform;           // "telegram" or "discord"
  state::MessengerTarget Target;  // the chat or target the run answers
  std::string SessionID;
  std::string Text;       // the prompt, as the chat sent it
  bool Queued = false;    // told it is queued; its turn has not come yet
  std::string QueuedID;   // the message of the session's queue it waits as ("" while it waits for another front end)
  std::string OwnerID;    // who sent it (owns its questions): their id on the messenger
  std::string OwnerName;  // and the name the chat knows them by
  bool operator==(const RunRecord&) const = default;
};

class RunLedger {
 public:
  explicit RunLedger(std::filesystem::path dir);

  // Records a run that starts; its id for End.
  uint64_t Begin(RunRecord record);
  // The run ended (or its chat was told how): its record goes.
  void End(uint64_t id);
  // A queued record's turn came: it is a run under way from now on.
  void Started(uint64_t id);
  // The queued record waiting as the session queue's message `queued_id`, now a run
  // under way, with its id; nullopt when none waits so.
  std::optional<std::pair<uint64_t, RunRecord>> StartQueued(const std::string& queued_id);
  // The records left by processes that are gone, oldest first; their files are removed.
  std::vector<RunRecord> TakeInterrupted();

 private:
  void WriteLocked();

  std::filesystem::path dir_;
  std::filesystem::path own_;
  std::mutex mu_;
  uint64_t last_ = 0;
  std::map<uint64_t, RunRecord> runs_;
};

}  // namespace quorvane::livemode
