#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "host/stdio_host.hpp"
#include "support/fixtures.hpp"
#include "support/transcript.hpp"

using namespace quorvane;
using base::Json;
using base::RawJson;
using protocol::RPCMessage;

namespace {

// The id of a "response" line as the key of a waiting question: a text as it is, an
// integer in decimal; other ids answer nothing.
std::optional<std::string> ResponseKey(const RawJson& id) {
  auto v = base::json::Parse(id.text);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return base::json::Dump(*v);
  return std::nullopt;
}

// Serves a stdio host on `end` the way the sidecar does: "response" lines answer its
// questions. For the transcripts, "test.*" requests call the host, each on a task of
// its own, and the outcome comes back as "test.result" with the request's id; a line
// that does not decode comes back as "test.decode_error" with the decoder's error.
void ServeStdioHost(rpc::Transport& end) {
  test::TempDir dir;
  host::StdioHostOptions opts;
  opts.writer = [&end](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    EXPECT_TRUE(end.SendText(line));
  };
  host::StdioHost h(dir.path().string(), opts);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::thread> tasks;

  auto call = [&, ctx = ctx](const RPCMessage& req) {
    auto p = base::json::Parse(req.Payload.empty() ? "{}" : req.Payload.text).value_or(Json::object());
    auto text = [&](const char* key) { return base::json::GetString(p, key); };
    base::Result<RawJson> out = RawJson{};
    if (req.Type == "test.ask_user") {
      auto r = h.AskUser(ctx, text("session_id"), text("question"));
      out = r ? base::Result<RawJson>(RawJson{base::json::Dump(Json(*r))}) : base::Fail(r.error());
    } else if (req.Type == "test.ask_user_choice") {
      auto r = h.AskUserChoice(ctx, text("session_id"), text("question"), base::json::GetStringList(p, "choices"));
      out = r ? base::Result<RawJson>(RawJson{std::to_string(*r)}) : base::Fail(r.error());
    } else if (req.Type == "test.send_request") {
      out = h.SendRequest(ctx, text("method"), p.contains("payload") ? p["payload"] : Json());
    } else if (req.Type == "test.show_message") {
      h.ShowMessage(text("level"), text("text"));
    } else {
      out = base::Fail("unknown test request " + req.Type);
    }
    RPCMessage reply{req.ID, "test.result", {}, ""};
    if (out) {
      reply.Payload = *out;
    } else {
      reply.Error = out.error().message();
    }
    EXPECT_TRUE(end.Send(reply));
  };

  auto st = end.Run(base::Context::Background(), [&](base::Result<RPCMessage> m) {
    if (!m) {
      EXPECT_TRUE(end.Send(RPCMessage{{}, "test.decode_error", {}, m.error().message()}));
    } else if (m->Type == "response") {
      if (auto key = ResponseKey(m->ID)) h.HandleResponse(*key, m->Payload);
    } else {
      tasks.emplace_back(call, *m);
    }
  });
  EXPECT_TRUE(st);
  cancel();  // questions nobody answered end with the transcript
  for (auto& t : tasks) t.join();
}

}  // namespace

TEST(StdioHostTranscripts, QuestionsAndAnswersOverTheWire) {
  auto names = test::TranscriptFiles("stdio_host_");
  ASSERT_GE(names.size(), 2u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_THAT(test::PlayTranscriptFile(name, ServeStdioHost), testing::IsEmpty());
  }
}
