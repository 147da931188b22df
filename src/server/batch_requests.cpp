// The batch requests (batch_requests.hpp).
#include "server/batch_requests.hpp"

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
#include "server/requests.hpp"
#include "server/safety_requests.hpp"

namespace quorvane::server {
namespace {

using base::Json;

// The payload as an object; anything else reads as an empty one.
Json LoosePayload(const RPCMessage& msg) {
  auto j = base::json::Parse(msg.Payload.text);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

// A text member; one of another kind reads as empty.
std::string LooseID(const RPCMessage& msg, std::string_view key) {
  // Held in a local because Find returns a pointer into it; the text is copied out before the
  // object goes.
  Json obj = LoosePayload(msg);
  const Json* v = base::json::Find(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The create request with the fields that decode; a field that does not stays empty.
batch::CreateRunRequest LooseCreateRequest(const RPCMessage& msg) {
  Json obj = LoosePayload(msg);
  batch::CreateRunRequest out;
  for (const char* key : {"session_id", "goal", "max_workers", "workers", "verification_commands"}) {
    if (!obj.contains(key)) continue;
    // Each field is decoded alone, in an object of its own, so a bad one costs only itself: with
    // an unreadable max_workers and a good goal, the goal still arrives. A list counts as one
    // field, so an entry that fails the reader drops the whole list. The base checkpoint is not
    // among the fields, since HandleRunCreate sets it.
    Json one = Json::object();
    one[key] = obj[key];
    base::json::Reader reader("payload");
    batch::CreateRunRequest field;
    Read(reader, one, field);
    if (!reader.ok()) {
      base::log::Printf("[Batch] ignoring payload.{}: {}", key, reader.status().error().message());
      continue;
    }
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

BatchRequests::BatchRequests(const RequestBasis& basis, SafetyRequests& safety) : basis_(basis), safety_(safety) {}

// The runner works through references to the manager and the executor, so it is shut down while
// both members still exist.
BatchRequests::~BatchRequests() { StopRunner(); }

void BatchRequests::Register(RouteTable& routes) {
  routes.Add("batch_run_list", this, &BatchRequests::HandleRunList);
  routes.Add("batch_run_create", this, &BatchRequests::HandleRunCreate);
  routes.Add("batch_run_start", this, &BatchRequests::HandleRunStart);
  routes.Add("batch_run_abort", this, &BatchRequests::HandleRunAbort);
  routes.Add("batch_run_cleanup", this, &BatchRequests::HandleRunCleanup);
  routes.Add("batch_worker_diff", this, &BatchRequests::HandleWorkerDiff);
  routes.Add("batch_worker_apply", this, &BatchRequests::HandleWorkerApply);
  routes.Add("batch_worker_retry", this, &BatchRequests::HandleWorkerRetry);
  routes.Add("batch_worker_artifacts", this, &BatchRequests::HandleWorkerArtifacts);
}

// The sink has a lock of its own, so delivering an event does not have to wait for mu_, which is
// held while the manager is created.
void BatchRequests::SetOnBatchEvent(BatchEventSink sink) {
  std::lock_guard lock(event_mu_);
  on_event_ = std::move(sink);
}

base::Result<batch::Manager*> BatchRequests::EnsureManager() {
  // Held through the creation, so two first requests end up with one manager. Once made, the
  // manager is not replaced, which keeps the returned pointer valid for the life of this object.
  std::lock_guard lock(mu_);
  if (manager_) return manager_.get();
  auto made = batch::NewManager(basis_.workspace,
                                basis_.workspace.empty() ? std::string() : batch::StorageDirFor(basis_.workspace));
  if (!made) return base::Fail(made.error());
  manager_ = std::move(*made);
  return manager_.get();
}

base::Result<batch::Runner*> BatchRequests::EnsureRunner() {
  // This has to finish before the lock below is taken: EnsureManager locks mu_ itself, and a
  // std::mutex cannot be locked twice by one thread.
  auto manager = EnsureManager();
  if (!manager) return base::Fail(manager.error());
  // The agent is made outside the batch lock: its creation takes the handler's own.
  if (auto agent = basis_.agents->LazyInitAgent(); !agent) return base::Fail(agent.error());
  std::lock_guard lock(mu_);
  // Tested under the lock, because another request may have made the runner while this one was
  // waiting for the agent. The executor comes first, since the runner is given a plain pointer to
  // it.
  if (!runner_) {
    executor_ = std::make_unique<BatchWorkerExecutor>(basis_.agents);
    runner_ = std::make_unique<batch::Runner>(**manager, executor_.get());
    runner_->SetEventHandler([this](const protocol::BatchEvent& e) {
      // The sink is copied under its lock and called outside it, so a sink may itself call
      // SetOnBatchEvent without a deadlock, and a slow one does not hold up its replacement. An
      // event already on its way can still reach the sink just replaced.
      BatchEventSink sink;
      {
        std::lock_guard l(event_mu_);
        sink = on_event_;
      }
      if (sink) sink(e);
    });
  }
  return runner_.get();
}

void BatchRequests::StopRunner() {
  // Moved out under the lock and shut down after it is released, so the wait for workers does not
  // block other requests that need mu_. A second call finds no runner and does nothing.
  std::unique_ptr<batch::Runner> runner;
  {
    std::lock_guard lock(mu_);
    runner = std::move(runner_);
  }
  if (runner) runner->Shutdown();
}

void BatchRequests::HandleRunList(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureManager();
  if (AnsweredFailure(manager, msg, w)) return;
  // Starts as an array, so a workspace without runs is answered with an empty list and not with
  // null.
  Json runs = Json::array();
  for (const auto& run : (*manager)->ListRuns()) runs.push_back(protocol::ToJson(run));
  Json payload = Json::object();
  payload["runs"] = std::move(runs);
  w.Send(Reply(msg, "batch_runs", payload));
}

void BatchRequests::HandleRunCreate(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureManager();
  if (AnsweredFailure(manager, msg, w)) return;
  // A field that cannot be read does not fail the request here; CreateRun gets it as empty and
  // decides whether the rest is enough.
  batch::CreateRunRequest req = LooseCreateRequest(msg);
  auto checkpoints = safety_.Checkpoints();
  if (AnsweredFailure(checkpoints, msg, w)) return;
  // The checkpoint has to exist before the run, because its hash becomes the run's base. If it
  // cannot be saved no run is created; if CreateRun then fails, the checkpoint stays.
  auto hash = (*checkpoints)->Save("Batch preflight checkpoint", basis_.root);
  if (!hash) return w.Send(PlainFailure(msg, "batch preflight checkpoint: " + hash.error().message()));
  // The run's base is always the checkpoint just saved, whatever the client sent.
  req.BaseCheckpointHash = *hash;
  auto run = (*manager)->CreateRun(req);
  if (AnsweredFailure(run, msg, w)) return;
  w.Send(RunReply(msg, *run));
}

void BatchRequests::HandleRunStart(const RPCMessage& msg, ResponseWriter& w) {
  // Starting needs the runner and with it an agent, so a failure to make the agent is answered
  // before the run is touched.
  auto runner = EnsureRunner();
  if (AnsweredFailure(runner, msg, w)) return;
  auto run = (*runner)->StartRun(basis_.root, LooseID(msg, "run_id"));
  if (AnsweredFailure(run, msg, w)) return;
  w.Send(RunReply(msg, *run));
}

void BatchRequests::HandleRunAbort(const RPCMessage& msg, ResponseWriter& w) {
  // Goes through the runner, since that is what holds the executing workers. Unlike a cleanup, an
  // abort makes the runner when there is none.
  auto runner = EnsureRunner();
  if (AnsweredFailure(runner, msg, w)) return;
  auto run = (*runner)->AbortRun(LooseID(msg, "run_id"));
  if (AnsweredFailure(run, msg, w)) return;
  w.Send(RunReply(msg, *run));
}

void BatchRequests::HandleRunCleanup(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureManager();
  if (AnsweredFailure(manager, msg, w)) return;
  const std::string run_id = LooseID(msg, "run_id");
  // Only looks for a runner and does not make one, so a cleanup also works where no agent can be
  // created. The lock covers just the reading of the pointer, because CleanupRun may wait for
  // workers.
  batch::Runner* runner = nullptr;
  {
    std::lock_guard lock(mu_);
    runner = runner_.get();
  }
  // With a runner, the run's workers are stopped and waited for before their worktrees
  // go; without one nothing of the run can be executing.
  auto run = runner ? runner->CleanupRun(run_id) : (*manager)->CleanupRun(run_id);
  if (AnsweredFailure(run, msg, w)) return;
  w.Send(RunReply(msg, *run));
}

void BatchRequests::HandleWorkerDiff(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureManager();
  if (AnsweredFailure(manager, msg, w)) return;
  // Needs the manager alone, so a diff can be read without an agent.
  auto diff = (*manager)->WorkerDiff(LooseID(msg, "worker_id"));
  if (AnsweredFailure(diff, msg, w)) return;
  w.Send(Reply(msg, "batch_worker_diff", batch::ToJson(*diff)));
}

void BatchRequests::HandleWorkerApply(const RPCMessage& msg, ResponseWriter& w) {
  // An apply that fails says so in a typed answer ("response" with its error), so that a
  // client never reads it as an answer without a kind.
  auto failed = [&](std::string text) { w.Send(ResponseFailure(msg, std::move(text))); };
  auto manager = EnsureManager();
  if (!manager) return failed(manager.error().message());
  auto checkpoints = safety_.Checkpoints();
  if (!checkpoints) return failed(checkpoints.error().message());
  const std::string worker_id = LooseID(msg, "worker_id");
  // The apply goes ahead only after this save succeeds. The worker id is first examined by
  // ApplyWorker, so a request with an unknown id still leaves a checkpoint behind.
  auto saved =
      (*checkpoints)->Save(fmt::format("Safety checkpoint before applying batch worker {}", worker_id), basis_.root);
  if (!saved) return failed("batch apply safety checkpoint: " + saved.error().message());
  auto worker = (*manager)->ApplyWorker(worker_id);
  if (!worker) return failed(worker.error().message());
  w.Send(Reply(msg, "batch_worker", protocol::ToJson(*worker)));
}

void BatchRequests::HandleWorkerRetry(const RPCMessage& msg, ResponseWriter& w) {
  auto runner = EnsureRunner();
  if (AnsweredFailure(runner, msg, w)) return;
  // The answer is the whole run, as for start and abort, and not just the worker that is tried
  // again.
  auto run = (*runner)->RetryWorker(basis_.root, LooseID(msg, "worker_id"));
  if (AnsweredFailure(run, msg, w)) return;
  w.Send(RunReply(msg, *run));
}

void BatchRequests::HandleWorkerArtifacts(const RPCMessage& msg, ResponseWriter& w) {
  auto manager = EnsureManager();
  if (AnsweredFailure(manager, msg, w)) return;
  const std::string worker_id = LooseID(msg, "worker_id");
  auto artifacts = (*manager)->WorkerArtifacts(worker_id);
  if (AnsweredFailure(artifacts, msg, w)) return;
  Json list = Json::array();
  for (const auto& a : *artifacts) list.push_back(protocol::ToJson(a));
  Json payload = Json::object();
  payload["artifacts"] = std::move(list);
  // The id is sent back as it was read, so a client can match the list to its worker even when the
  // list is empty.
  payload["worker_id"] = worker_id;
  w.Send(Reply(msg, "batch_worker_artifacts", payload));
}

}  // namespace quorvane::server
