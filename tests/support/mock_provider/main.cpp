// A loopback model service for end-to-end runs of the real binary: it answers each
// POST with the next scripted server-sent-event stream, whatever the path, and records
// every request it gets.
//
//   qv_mock_provider --script turns.json --port-file port.txt --log requests.jsonl [--gap-ms 200]
//
// The script is a JSON array of responses; each is an array of the "data:" texts of one
// stream (the events are framed here). Past the script's end a request gets 500. The
// port file is written (atomically) once the server listens. With --gap-ms the events of
// a stream go out that many milliseconds apart. Runs until it is interrupted or
// terminated. The shadow auditor's requests are approved apart from the script (and
// not logged).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/task_group.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "support/audit_replies.hpp"
#include "support/http_server.hpp"

namespace qv = quorvane;

int main(int argc, char** argv) {
  std::string script_path, port_file, log_path;
  int gap_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--script") script_path = argv[i + 1];
    else if (flag == "--port-file") port_file = argv[i + 1];
    else if (flag == "--log") log_path = argv[i + 1];
    else if (flag == "--gap-ms") gap_ms = std::atoi(argv[i + 1]);
  }
  if (script_path.empty() || port_file.empty()) {
    std::fprintf(stderr, "usage: qv_mock_provider --script FILE --port-file FILE [--log FILE]\n");
    return 2;
  }
  auto text = qv::platform::ReadFile(script_path);
  if (!text) {
    std::fprintf(stderr, "read script: %s\n", text.error().message().c_str());
    return 2;
  }
  auto script = qv::base::json::Parse(*text);
  if (!script || !script->is_array()) {
    std::fprintf(stderr, "script: expected a JSON array of streams\n");
    return 2;
  }

  qv::platform::CatchShutdownSignals();
  std::mutex mu;
  size_t next = 0;
  qv::test::HttpServer server([&](const qv::test::HttpRequest& req) {
    std::lock_guard lock(mu);
    if (!log_path.empty()) {
      qv::base::Json line = qv::base::Json::object();
      line["method"] = req.method;
      line["path"] = req.path;
      line["authorization"] = req.Header("authorization");
      line["x_api_key"] = req.Header("x-api-key");
      line["body"] = req.body;
      (void)qv::platform::AppendFile(log_path, qv::base::json::Dump(line) + "\n");
    }
    if (req.method != "POST" || next >= script->size()) {
      return qv::test::HttpResponse::Json(500, R"({"error":{"message":"the mock's script has ended"}})");
    }
    std::vector<std::string> pieces;
    for (const auto& data : (*script)[next++]) {
      pieces.push_back(qv::test::SseEvent(data.is_string() ? data.get<std::string>() : qv::base::json::Dump(data)));
    }
    return qv::test::HttpResponse::Sse(std::move(pieces), std::chrono::milliseconds(gap_ms));
  });
  qv::test::AnswerAudits(server);
  if (auto st = qv::platform::WriteFileAtomic(port_file, std::to_string(server.port()), 0644); !st) {
    std::fprintf(stderr, "write port file: %s\n", st.error().message().c_str());
    return 2;
  }

  qv::base::TaskGroup tasks("mock provider");
  auto [ctx, cancel] = qv::base::WithCancel(qv::base::Context::Background());
  qv::platform::StartShutdownSignalTask(tasks, [&cancel] { cancel(); });
  while (!ctx.WaitFor(std::chrono::hours(1))) {
  }
  server.Stop();
  return 0;
}
