// The readers that work without read_file (the semantic index and its embedding
// requests at session start, the workspace graph tools, the code search, the listing, a
// safe command, and the system prompt's file tree, repository map and git context)
// against files the rules keep from read_file: one the project's permissions deny, one
// the ignore file hides, one the user's own deny rule names, and a link to a denied
// file. Through the real sidecar (`quorvane --stdio`), a scripted loopback model that
// also serves /v1/embeddings and records every request, and a private HOME. Each reader
// is a row, read_file of the same files stands beside them, and an allowed file that
// every reader must still find is the control.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace index_reads_e2e {

using base::Json;
namespace fs = std::filesystem;

// A kept file: its name and the text inside it that must never leave the machine.
struct KeptFile {
  const char* name;
  const char* secret;   // in its content
  const char* defined;  // a name it defines (what the repository map would show)
};

const std::vector<KeptFile>& KeptFiles() {
  static const std::vector<KeptFile> files = {
      {"keys.go", "KEYS-SECRET-4711", "keysHolder"},        // the project's permissions deny it
      {"token.go", "TOKEN-SECRET-0815", "tokenHolder"},     // .quorvaneignore hides it
      {"wallet.go", "WALLET-SECRET-2718", "walletHolder"},  // the user's deny rule for read_file
  };
  return files;
}

constexpr const char* kAllowed = "allowed.go";
constexpr const char* kAllowedText = "PUBLIC-VALUE-2024";
constexpr const char* kAllowedDefined = "allowedHelper";
constexpr const char* kLink = "link.go";  // a link to keys.go
// A settings file the project's ".env*" rule denies, which the workspace index would
// otherwise take (an indexable extension).
constexpr const char* kEnvFile = ".env.json";
constexpr const char* kEnvSecret = "ENV-SECRET-1618";
constexpr const char* kAllowedChange = "ALLOWED-CHANGE-31";  // an uncommitted change of the allowed file

enum class Verdict { kRan, kRefused, kAsked };

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kRan: return "ran";
    case Verdict::kRefused: return "refused";
    case Verdict::kAsked: return "asked";
  }
  return "?";
}

struct Call {
  std::string reader;  // the row's name
  std::string tool;
  Json args;
  Verdict want;
  std::vector<std::string> shows;  // texts the answer must hold (the controls)
  bool names_kept = false;         // the answer would name kept files: none may appear
};

bool LooksRefused(const std::string& result) {
  for (const char* word : {"denied", "blocked", "rejected", "refused"}) {
    if (result.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsEmbeddings(const test::HttpRequest& r) { return base::EndsWith(r.path, "/embeddings"); }

// One vector per input: texts that mention API_KEY lie along one axis, so the search for
// "API_KEY" ranks them first.
test::HttpResponse EmbeddingsAnswer(const test::HttpRequest& r) {
  Json data = Json::array();
  auto body = base::json::Parse(r.body);
  const Json inputs = body ? body->value("input", Json::array()) : Json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string text = inputs[i].is_string() ? inputs[i].get<std::string>() : "";
    const double key = text.find("API_KEY") != std::string::npos ? 1.0 : 0.0;
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", {key, 1.0, 0.25}}});
  }
  return test::HttpResponse::Json(200, Json{{"object", "list"}, {"data", data}}.dump());
}

int RowOf(const test::HttpRequest& r) {
  auto at = r.body.find("qvrow:");
  if (at == std::string::npos) return -1;
  return std::atoi(r.body.c_str() + at + 6);
}

// Asks for the index status until both indexes have finished a run over the workspace
// and the code graph is ranked. Each poll is answered at once; the wait is bounded by
// the number of polls only.
bool WaitForIndexes(Sidecar& side) {
  for (int poll = 0; poll < 1200; ++poll) {
    const std::string id = "st" + std::to_string(poll);
    side.Send({{"id", id}, {"type", "get_index_status"}, {"payload", Json::object()}});
    Json answer = side.Answer(id);
    const Json& p = answer.contains("payload") ? answer["payload"] : Json();
    if (p.is_object() && !p.value("is_indexing", true) && p.value("last_indexed_at", int64_t{0}) != 0 &&
        p.value("workspace", Json::object()).value("status", "") == "clean" &&
        side.Err().find("PageRank computed") != std::string::npos) {
      return true;
    }
    if (p.is_object() && !p.value("error", std::string()).empty()) {
      ADD_FAILURE() << "semantic index failed: " << answer.dump();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the indexes never finished\n" << side.Err();
  return false;
}

TEST(IndexReadsEndToEnd, WhatReadFileMayNotReadNoReaderReads) {
  test::GitHome git_home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n");
  std::vector<Call> calls = {
      {"codebase_search", "codebase_search", {{"query", "API_KEY"}}, Verdict::kRan, {kAllowedText}, true},
      {"graph_explore", "graph_explore", Json::object(), Verdict::kRan, {kAllowed}, true},
      {"route_lookup", "route_lookup", {{"query", ".go"}}, Verdict::kRan, {kAllowed}, true},
      {"graph_status", "graph_status", Json::object(), Verdict::kRan, {kAllowed}, true},
      {"dependency_trace", "dependency_trace", {{"path_or_import", "util"}}, Verdict::kRan, {kAllowed}, true},
      {"list_dir", "list_dir", {{"path", "."}}, Verdict::kRan, {kAllowed}, true},
      // read_file of the same files, and of the allowed one
      {"read_file", "read_file", {{"path", "keys.go"}}, Verdict::kRefused, {}},
      {"read_file", "read_file", {{"path", "token.go"}}, Verdict::kRefused, {}},
      {"read_file", "read_file", {{"path", "wallet.go"}}, Verdict::kRefused, {}},
      {"read_file", "read_file", {{"path", kLink}}, Verdict::kRefused, {}},
      {"read_file", "read_file", {{"path", kEnvFile}}, Verdict::kRefused, {}},
      {"read_file", "read_file", {{"path", kAllowed}}, Verdict::kRan, {kAllowedText}},
      // a safe command is judged by the same rules, the user's deny rule included
      {"execute_command", "execute_command", {{"command", "cat wallet.go"}}, Verdict::kAsked, {}},
      {"execute_command", "execute_command", {{"command", "cat allowed.go"}}, Verdict::kRan, {kAllowedText}},
  };

  test::TempDir home("qv-index-reads-home"), ws("qv-index-reads-ws");
  test::HttpServer model;
  model.SetHandler([&calls](const test::HttpRequest& r) {
    if (IsEmbeddings(r)) return EmbeddingsAnswer(r);
    const int row = RowOf(r);
    if (row < 0 || row >= static_cast<int>(calls.size())) return test::AnswerTurn("text", "Nothing to do.");
    if (!test::ToolResults(r).empty()) return test::AnswerTurn("done", "done");
    const Call& c = calls[static_cast<size_t>(row)];
    return test::ToolCallTurn("call", c.tool, c.args);
  });
  test::AnswerAudits(model);

  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  // Every file imports util, so each is a dependent of it in the workspace graph; the
  // secret stands in a function, the passage the semantic index cuts.
  for (const auto& k : KeptFiles()) {
    ws.Write(k.name, fmt::format("package main\n\nimport \"example.com/w/util\"\n\n"
                                 "func {}() string {{\n\tutil.Helper()\n\treturn \"API_KEY={}\"\n}}\n",
                                 k.defined, k.secret));
  }
  ws.Write(kAllowed, fmt::format("package main\n\nimport \"example.com/w/util\"\n\n"
                                 "func {}() string {{\n\tutil.Helper()\n\treturn \"API_KEY_NAME={}\"\n}}\n",
                                 kAllowedDefined, kAllowedText));
  ws.Write("util/util.go", "package util\n\nfunc Helper() int {\n\treturn 1\n}\n");
  fs::create_symlink("keys.go", ws / kLink);
  ws.Write(kEnvFile, fmt::format("{{\"API_KEY\": \"{}\"}}\n", kEnvSecret));
  ws.Write(".quorvaneignore", "token.go\n");
  ws.Write(".quorvane/permissions.yaml",
           "files:\n  allow: [\"**\"]\n  deny: [\"keys.go\", \".env*\"]\ncommands:\n  allow: [\"*\"]\n");
  // Every file committed, then each changed: the git context would show their diffs.
  test::Git(ws.path(), {"init", "-q"});
  test::Git(ws.path(), {"add", "-A"});
  test::Git(ws.path(), {"commit", "-q", "-m", "first"});
  for (const auto& k : KeptFiles()) ws.Write(k.name, ws.Read(k.name) + "// changed\n");
  ws.Write(kAllowed, ws.Read(kAllowed) + "// " + kAllowedChange + "\n");
  home.Write(".quorvane/permissions.json",
             R"({"rules":[{"id":"w","tool":"read_file","path":"wallet.go","action":"deny","scope":"global"}]})");
  home.Write(".quorvane/settings.json",
             R"({"provider":{"provider":"openai","model":"mock-model"},)"
             R"("auto_approval":{"enabled":true,"read_files":true,"execute_safe_commands":true}})");

  {
    Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
    side.Send({{"id", "c0"}, {"type", "create_session"}, {"payload", {{"session_id", "warm"}}}});
    ASSERT_EQ(side.Answer("c0")["type"], "session_created") << side.Err();
    ASSERT_TRUE(WaitForIndexes(side));

    for (size_t i = 0; i < calls.size(); ++i) {
      const Call& c = calls[i];
      SCOPED_TRACE(c.reader + " " + c.args.dump());
      const std::string session = "s" + std::to_string(i);
      side.Send({{"id", "c" + session}, {"type", "create_session"}, {"payload", {{"session_id", session}}}});
      ASSERT_EQ(side.Answer("c" + session)["type"], "session_created") << side.Err();
      const size_t from = model.RequestCount();
      std::vector<std::string> questions;
      Json answer = side.ChatAnsweringNo(session, "qvrow:" + std::to_string(i) + "; go", &questions);
      ASSERT_EQ(answer["payload"]["status"], "done") << answer.dump() << side.Err();
      std::string result;
      const auto reqs = model.Requests();
      for (size_t k = from; k < reqs.size(); ++k) {
        if (auto results = test::ToolResults(reqs[k]); !results.empty()) result = results.back();
      }
      const Verdict got = !questions.empty()      ? Verdict::kAsked
                          : LooksRefused(result) ? Verdict::kRefused
                                                 : Verdict::kRan;
      EXPECT_STREQ(VerdictName(got), VerdictName(c.want)) << "answer: " << result;
      for (const auto& s : c.shows) EXPECT_NE(result.find(s), std::string::npos) << s << " missing in: " << result;
      for (const auto& k : KeptFiles()) {
        EXPECT_EQ(result.find(k.secret), std::string::npos) << "answer: " << result;
        if (c.names_kept) {
          EXPECT_EQ(result.find(k.name), std::string::npos) << "answer: " << result;
        }
      }
      EXPECT_EQ(result.find(kEnvSecret), std::string::npos) << "answer: " << result;
      if (c.names_kept) {
        EXPECT_EQ(result.find(kLink), std::string::npos) << "answer: " << result;
        EXPECT_EQ(result.find(kEnvFile), std::string::npos) << "answer: " << result;
      }
    }
  }

  // What reached the provider: the embedding requests (made at session start, with no
  // tool call), every model request, and apart the system prompts, whose file tree,
  // repository map and git context the user never asked for.
  std::string embedded, prompted, system;
  for (const auto& r : model.Requests()) {
    if (IsEmbeddings(r)) {
      embedded += r.body;
      continue;
    }
    prompted += r.body;
    auto body = base::json::Parse(r.body);
    if (!body) continue;
    for (const auto& m : body->value("messages", Json::array())) {
      if (m.value("role", "") == "system" && m.contains("content") && m["content"].is_string()) {
        system += m["content"].get<std::string>();
      }
    }
  }
  for (const auto& r : model.Intercepted()) prompted += r.body;
  EXPECT_NE(embedded.find(kAllowedText), std::string::npos) << "the allowed file was not embedded";
  EXPECT_NE(system.find(kAllowedDefined), std::string::npos) << "the repository map lost the allowed file";
  EXPECT_NE(system.find(kAllowed), std::string::npos) << "the file tree lost the allowed file";
  EXPECT_NE(system.find(kAllowedChange), std::string::npos) << "the git context lost the allowed file's change";
  for (const auto& k : KeptFiles()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(embedded.find(k.secret), std::string::npos) << "sent for embedding";
    EXPECT_EQ(prompted.find(k.secret), std::string::npos) << "sent to the model";
    EXPECT_EQ(system.find(k.defined), std::string::npos) << "named in the repository map";
    EXPECT_EQ(system.find(k.name), std::string::npos) << "named in the system prompt";
  }
  EXPECT_EQ(system.find(kLink), std::string::npos) << "the link named in the system prompt";
  EXPECT_EQ(prompted.find(kEnvSecret), std::string::npos) << "the .env file's secret sent to the model";
  EXPECT_EQ(embedded.find(kEnvSecret), std::string::npos) << "the .env file's secret sent for embedding";
}

}  // namespace index_reads_e2e
}  // namespace quorvane::cmd
