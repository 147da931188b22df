// The batch requests: runs of several model workers, each in a worktree of its own,
// whose results the user inspects, applies, retries or cleans up. Runs and workers
// belong to the batch manager; the runner executes them through the handler's
// BatchWorkerExecutor. A checkpoint of the workspace is saved before a run is created
// and before a worker's changes are applied.
#include <map>
#include <utility>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "batch/manager.hpp"
#include "batch/runner.hpp"
#include "checkpoints/service.hpp"
#include "paths/paths.hpp"
#include "server/batch_executor.hpp"
#include "server/handler.hpp"

namespace quorvane::server {
namespace {

using base::Json;

// The payload as an object; anything else reads as an empty one.
Json LoosePayload(const RPCMessage& msg) {
  // Parse can fail on malformed text and can also succeed on an array, a string or a number. Both
  // cases end in the empty object, so callers look up members without checking the kind again and
  // simply find none.
  auto j = base::json::Parse(msg.Payload.text);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

// A text member; one of another kind reads as empty.
std::string LooseID(const RPCMessage& msg, std::string_view key) {
  // The parsed object needs a name here because `v` is used after the lookup; the text is copied
  // out before `obj` goes. A payload {"run_id": 7}, one without run_id and one that is no object
  // at all give the same empty string, and the manager or runner called with it decides the
  // answer.
  Json obj = LoosePayload(msg);
  const Json* v = base::json::Find(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The create request with the fields that decode; a field that does not stays empty.
batch::CreateRunRequest LooseCreateRequest(const RPCMessage& msg) {
  // Decodes one field at a time, so that a bad one costs only itself. With a good goal and a
  // max_workers the reader refuses, the goal is still taken, max_workers keeps its default and the
  // refusal is logged. Keys outside the list, such as a base checkpoint, are not read from the
  // client at all.
  Json obj = LoosePayload(msg);
  batch::CreateRunRequest out;
  for (const char* key : {"session_id", "goal", "max_workers", "workers", "verification_commands"}) {
    if (!obj.contains(key)) continue;
    Json one = Json::object();
    one[key] = obj[key];
    base::json::Reader reader("payload");
    batch::CreateRunRequest field;
    Read(reader, one, field);
    if (!reader.ok()) {
      base::log::Printf("[Batch] ignoring payload.{}: {}", key, reader.status().error().message());
      continue;
    }
    // `key` is a plain char pointer, and == on it would compare addresses; the string_view makes
    // the tests below compare text.
    const std::string_view k = key;
    if (k == "session_id") out.SessionID = std::move(field.SessionID);
    if (k == "goal") out.Goal = std::move(field.Goal);
    if (k == "max_workers") out.MaxWorkers = field.MaxWorkers;
    if (k == "workers") out.Workers = std::move(field.Workers);
    if (k == "verification_commands") out.VerificationCommands = std::move(field.VerificationCommands);
  }
  return out;
}

RPCMessage RunReply(const RPCMessage& msg, const protocol::BatchRun& run) {
  return Reply(msg, "batch_run", protocol::ToJson(run));
}

}  // namespace

void Handler::SetOnBatchEvent(BatchEventSink sink) {
  // The sink has a lock of its own, apart from batch_mu_, so an event can be delivered while a
  // request holds the batch lock.
  std::lock_guard lock(batch_event_mu_);
  on_batch_event_ = std::move(sink);
}

// The manager is made on first use and stays owned by `batch_`; callers get a bare pointer and use
// it after the lock is released. A failed creation leaves `batch_` empty, so the next request
// tries again.
base::Result<batch::Manager*> Handler::EnsureBatchManager() {
  std::lock_guard lock(batch_mu_);
  if (batch_) return batch_.get();
  auto made = batch::NewManager(workspace_, workspace_.empty() ? std::string() : batch::StorageDirFor(workspace_));
  if (!made) return base::Fail(made.error());
  batch_ = std::move(*made);
  return batch_.get();
}

// Locks batch_mu_ twice, once inside EnsureBatchManager and once below. The mutex is not
// recursive, so this function must not hold it while making that first call.
base::Result<batch::Runner*> Handler::EnsureBatchRunner() {
  auto manager = EnsureBatchManager();
  if (!manager) return base::Fail(manager.error());
  // The agent is made outside the batch lock: its creation takes the handler's own.
  if (auto agent = LazyInitAgent(); !agent) return base::Fail(agent.error());
  std::lock_guard lock(batch_mu_);
  // Two requests can both get past the agent's creation; the second to take the lock finds the
  // runner already there and shares it.
  if (!batch_runner_) {
    // The executor comes first because the runner is given only a bare pointer to it. The event
    // handler is set before the runner is handed out, so no caller can start a run without it.
    batch_executor_ = std::make_unique<BatchWorkerExecutor>(this);
    batch_runner_ = std::make_unique<batch::Runner>(**manager, batch_executor_.get());
    batch_runner_->SetEventHandler([this](const protocol::BatchEvent& e) {
      BatchEventSink sink;
      {
        std::lock_guard l(batch_event_mu_);
        // The sink is copied under the lock and called outside it, so a slow sink holds up neither
        // other events nor SetOnBatchEvent. An event already past this point still goes to the old
        // sink after a replacement.
        sink = on_batch_event_;
      }
      if (sink) sink(e);
    });
  }
  return batch_runner_.get();
}

base::Result<std::shared_ptr<checkpoints::CheckpointService>> Handler::EnsureCheckpointService() {
  // Held through Init as well, so simultaneous first requests do not both set up the shadow
  // repository.
  std::lock_guard lock(checkpoint_mu_);
  if (checkpoint_ && checkpoint_->IsInitialized()) return checkpoint_;
  if (workspace_.empty()) return base::Fail("checkpoint workspace is required");
  auto made = std::make_shared<checkpoints::CheckpointService>(paths::GetWorkspaceHash(workspace_), workspace_,
                                                               paths::GetShadowGitDir(workspace_).string());
  if (auto st = made->Init(root_); !st) return base::Fail(st.error());
  // Stored only once Init has succeeded; after a failure the next request starts afresh.
  checkpoint_ = made;
  return checkpoint_;
}

void Handler::StopBatchRunner() {
  std::unique_ptr<batch::Runner> runner;
  {
    std::lock_guard lock(batch_mu_);
    // The move leaves `batch_runner_` null, so a second call does nothing. Shutdown then runs
    // without the batch lock, and requests that need the lock are not held up by it.
    runner = std::move(batch_runner_);
  }
  if (runner) runner->Shutdown();
}

void Handler::HandleBatchRunList(const RPCMessage& msg, ResponseWriter& w) {
  // Needs the manager only, so runs can be listed without creating an agent.
  auto manager = EnsureBatchManager();
  if (!manager) return w.Send(PlainFailure(msg, manager.error().message()));
  Json runs = Json::array();
  for (const auto& run : (*manager)->ListRuns()) runs.push_back(protocol::ToJson(run));
  Json payload = Json::object();
  payload["runs"] = std::move(runs);
  w.Send(Reply(msg, "batch_runs", payload));
}

void Handler::HandleBatchRunCreate(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureBatchManager();
  if (!manager) return w.Send(PlainFailure(msg, manager.error().message()));
  batch::CreateRunRequest req = LooseCreateRequest(msg);
  auto checkpoints = EnsureCheckpointService();
  if (!checkpoints) return w.Send(PlainFailure(msg, checkpoints.error().message()));
  // Saved before the run exists: if saving fails, no run is created. If CreateRun fails
  // afterwards, the checkpoint stays.
  auto hash = (*checkpoints)->Save("Batch preflight checkpoint", root_);
  if (!hash) return w.Send(PlainFailure(msg, "batch preflight checkpoint: " + hash.error().message()));
  // The run's base is always the checkpoint just saved, whatever the client sent.
  req.BaseCheckpointHash = *hash;
  auto run = (*manager)->CreateRun(req);
  if (!run) return w.Send(PlainFailure(msg, run.error().message()));
  w.Send(RunReply(msg, *run));
}

void Handler::HandleBatchRunStart(const RPCMessage& msg, ResponseWriter& w) {
  auto runner = EnsureBatchRunner();
  if (!runner) return w.Send(PlainFailure(msg, runner.error().message()));
  // The run is given the handler's root context, so it is not tied to the request that started it.
  auto run = (*runner)->StartRun(root_, LooseID(msg, "run_id"));
  if (!run) return w.Send(PlainFailure(msg, run.error().message()));
  w.Send(RunReply(msg, *run));
}

void Handler::HandleBatchRunAbort(const RPCMessage& msg, ResponseWriter& w) {
  // Makes the runner, and with it the agent, when there is none yet; if either cannot be made,
  // that error is the answer.
  auto runner = EnsureBatchRunner();
  if (!runner) return w.Send(PlainFailure(msg, runner.error().message()));
  auto run = (*runner)->AbortRun(LooseID(msg, "run_id"));
  if (!run) return w.Send(PlainFailure(msg, run.error().message()));
  w.Send(RunReply(msg, *run));
}

void Handler::HandleBatchRunCleanup(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureBatchManager();
  if (!manager) return w.Send(PlainFailure(msg, manager.error().message()));
  const std::string run_id = LooseID(msg, "run_id");
  batch::Runner* runner = nullptr;
  {
    std::lock_guard lock(batch_mu_);
    // Only looks for a runner and makes none, so cleaning up does not require an agent.
    runner = batch_runner_.get();
  }
  // With a runner, the run's workers are stopped and waited for before their worktrees
  // go; without one nothing of the run can be executing.
  auto run = runner ? runner->CleanupRun(run_id) : (*manager)->CleanupRun(run_id);
  if (!run) return w.Send(PlainFailure(msg, run.error().message()));
  w.Send(RunReply(msg, *run));
}

void Handler::HandleBatchWorkerDiff(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureBatchManager();
  if (!manager) return w.Send(PlainFailure(msg, manager.error().message()));
  auto diff = (*manager)->WorkerDiff(LooseID(msg, "worker_id"));
  if (!diff) return w.Send(PlainFailure(msg, diff.error().message()));
  w.Send(Reply(msg, "batch_worker_diff", batch::ToJson(*diff)));
}

void Handler::HandleBatchWorkerApply(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureBatchManager();
  if (!manager) return w.Send(PlainFailure(msg, manager.error().message()));
  auto checkpoints = EnsureCheckpointService();
  if (!checkpoints) return w.Send(PlainFailure(msg, checkpoints.error().message()));
  const std::string worker_id = LooseID(msg, "worker_id");
  auto saved = (*checkpoints)->Save(fmt::format("Safety checkpoint before applying batch worker {}", worker_id), root_);
  // A failed save ends the request here, before the workspace is touched.
  if (!saved) return w.Send(PlainFailure(msg, "batch apply safety checkpoint: " + saved.error().message()));
  auto worker = (*manager)->ApplyWorker(worker_id);
  if (!worker) return w.Send(PlainFailure(msg, worker.error().message()));
  w.Send(Reply(msg, "batch_worker", protocol::ToJson(*worker)));
}

void Handler::HandleBatchWorkerRetry(const RPCMessage& msg, ResponseWriter& w) {
  auto runner = EnsureBatchRunner();
  if (!runner) return w.Send(PlainFailure(msg, runner.error().message()));
  // Takes a worker's id but answers with the whole run, in the same form as start and abort.
  auto run = (*runner)->RetryWorker(root_, LooseID(msg, "worker_id"));
  if (!run) return w.Send(PlainFailure(msg, run.error().message()));
  w.Send(RunReply(msg, *run));
}

void Handler::HandleBatchWorkerArtifacts(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureBatchManager();
  if (!manager) return w.Send(PlainFailure(msg, manager.error().message()));
  const std::string worker_id = LooseID(msg, "worker_id");
  auto artifacts = (*manager)->WorkerArtifacts(worker_id);
  if (!artifacts) return w.Send(PlainFailure(msg, artifacts.error().message()));
  Json list = Json::array();
  for (const auto& a : *artifacts) list.push_back(protocol::ToJson(a));
  Json payload = Json::object();
  payload["artifacts"] = std::move(list);
  // The id is sent back with the list, so the client can tell which worker an answer, even an
  // empty one, belongs to.
  payload["worker_id"] = worker_id;
  w.Send(Reply(msg, "batch_worker_artifacts", payload));
}

}  // namespace quorvane::server
