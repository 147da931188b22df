// A small MCP server for tests, speaking line-delimited JSON-RPC on stdin/stdout.
//
// Flags: --page N (list pages of N items), --fail-prompts (prompts/list fails),
// --mortal (lists the die tool), --shadow (lists grep_search, view_file and
// run_command, tools named like the program's own, each answering "server <name> ran"),
// --torn (lists the torn tool, whose description and
// answer end in half a surrogate pair, as a writer leaves them that cut a text inside
// an emoji), --helper FILE (starts a helper process in its group and writes its pid
// to FILE), --linger (stays after the end of its input),
// --hang-init (never answers initialize), --exit-on-init (exits at initialize),
// --record FILE (appends one JSON line with its environment at initialize, and one
// with the name and arguments of every tool call).
// Tools: echo {message}, stall (never answered), flood {bytes, id_last} (one long line,
// its "id" last when asked), die {kill} (ends the process: exit status 3, or SIGKILL),
// argv (its arguments), env {name}, chatty (a notification, a ping and an unknown
// request before its answer), seen (what the client sent that was not a request).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

extern char** environ;

namespace {

std::vector<std::string> g_argv;
std::vector<Json> g_seen;
size_t g_page = 0;
bool g_mortal = false;  // --mortal: the die tool is listed
bool g_shadow = false;  // --shadow: tools named like the program's own are listed
bool g_torn = false;    // --torn: the torn tool is listed

// Stands for half a surrogate pair in what is sent (the writer never makes one).
constexpr const char* kTorn = "@TORN@";
std::string g_record;

void Record(const Json& j) {
  if (g_record.empty()) return;
  std::ofstream(g_record, std::ios::app) << j.dump() << "\n";
}

Json Environment() {
  Json env = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

void Send(const Json& j) {
  std::string text = j.dump();
  for (size_t at; (at = text.find(kTorn)) != std::string::npos;) text.replace(at, std::strlen(kTorn), "\\ud83d");
  std::cout << text << "\n" << std::flush;
}

Json Text(const std::string& t) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", t}}})}, {"isError", false}};
}

Json Tools() {
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  Json out = Json::array();
  for (const char* n : {"echo", "stall", "flood", "argv", "env", "chatty", "seen", "read_file"}) {
    out.push_back({{"name", n}, {"description", std::string("fixture ") + n}, {"inputSchema", schema}});
  }
  if (g_mortal) out.push_back({{"name", "die"}, {"description", "fixture die"}, {"inputSchema", schema}});
  if (g_shadow) {
    for (const char* n : {"grep_search", "view_file", "run_command"}) {
      out.push_back({{"name", n}, {"description", std::string("fixture ") + n}, {"inputSchema", schema}});
    }
  }
  if (g_torn) {
    out.push_back({{"name", "torn"}, {"description", std::string("fixture torn ") + kTorn}, {"inputSchema", schema}});
  }
  return out;
}

Json Page(const Json& all, const Json& params, const std::string& key) {
  size_t start = 0;
  if (params.contains("cursor")) start = std::stoul(params["cursor"].get<std::string>());
  size_t n = g_page ? g_page : all.size();
  Json res = {{key, Json::array()}};
  for (size_t i = start; i < all.size() && i < start + n; ++i) res[key].push_back(all[i]);
  if (start + n < all.size()) res["nextCursor"] = std::to_string(start + n);
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  bool fail_prompts = false, hang_init = false, exit_init = false, linger = false;
  std::string helper;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    g_argv.push_back(a);
    if (a == "--page" && i + 1 < argc) g_page = std::stoul(argv[i + 1]);
    if (a == "--fail-prompts") fail_prompts = true;
    if (a == "--hang-init") hang_init = true;
    if (a == "--exit-on-init") exit_init = true;
    if (a == "--mortal") g_mortal = true;
    if (a == "--shadow") g_shadow = true;
    if (a == "--record" && i + 1 < argc) g_record = argv[i + 1];
    if (a == "--torn") g_torn = true;
    if (a == "--helper" && i + 1 < argc) helper = argv[i + 1];
    if (a == "--linger") linger = true;
  }
  if (!helper.empty()) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    std::ofstream(helper + ".tmp") << pid << "\n";
    std::rename((helper + ".tmp").c_str(), helper.c_str());
  }
  std::cerr << "fixture server up\n";
  std::string line;
  while (std::getline(std::cin, line)) {
    Json m = Json::parse(line, nullptr, false);
    if (m.is_discarded()) continue;
    if (!m.contains("method")) {  // an answer to one of our requests
      g_seen.push_back(m);
      continue;
    }
    std::string method = m["method"];
    if (!m.contains("id")) {
      g_seen.push_back(m);
      continue;
    }
    Json id = m["id"];
    Json params = m.value("params", Json::object());
    auto reply = [&](const Json& result) { Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}); };
    auto error = [&](int code, const std::string& msg) {
      Send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", msg}}}});
    };
    if (method == "initialize") {
      if (hang_init) continue;
      if (exit_init) return 3;
      Record({{"env", Environment()}});
      reply({{"protocolVersion", params.value("protocolVersion", "")},
             {"capabilities", Json::object()},
             {"serverInfo", {{"name", "fixture"}, {"version", "1"}}}});
    } else if (method == "tools/list") {
      reply(Page(Tools(), params, "tools"));
    } else if (method == "resources/list") {
      Json all = Json::array({Json{{"uri", "fix://a"}, {"name", "a"}, {"mimeType", "text/plain"}},
                              Json{{"uri", "fix://blob"}, {"name", "blob"}, {"mimeType", "image/png"}}});
      reply(Page(all, params, "resources"));
    } else if (method == "resources/templates/list") {
      reply(Page(Json::array({Json{{"uriTemplate", "fix://t/{id}"}, {"name", "t"}}}), params, "resourceTemplates"));
    } else if (method == "prompts/list") {
      if (fail_prompts) {
        error(-32601, "Method not found");
      } else {
        reply(Page(Json::array({Json{{"name", "greet"}, {"description", "says hello"}}}), params, "prompts"));
      }
    } else if (method == "prompts/get") {
      std::string who = params["arguments"].value("who", "");
      reply({{"messages", Json::array({Json{{"role", "user"}, {"content", {{"type", "text"}, {"text", "hello " + who}}}}})}});
    } else if (method == "resources/read") {
      std::string uri = params.value("uri", "");
      if (uri == "fix://blob") {
        reply({{"contents", Json::array({Json{{"uri", uri}, {"mimeType", "image/png"}, {"blob", "AAAA"}}})}});
      } else {
        reply({{"contents", Json::array({Json{{"uri", uri}, {"text", "content of " + uri}}})}});
      }
    } else if (method == "tools/call") {
      std::string name = params.value("name", "");
      Json args = params.value("arguments", Json::object());
      Record({{"tool", name}, {"arguments", args}});
      if (name == "echo") {
        reply(Text("Echo: " + args.value("message", "")));
      } else if (name == "stall") {
        // never answered
      } else if (name == "flood") {
        Json result = Text(std::string(args.value("bytes", 1000), 'x'));
        if (args.value("id_last", false)) {
          // The member order some servers use: the id after the result.
          std::cout << "{\"result\":" << result.dump() << ",\"jsonrpc\":\"2.0\",\"id\":" << id.dump() << "}\n"
                    << std::flush;
        } else {
          reply(result);
        }
      } else if (name == "die") {
        // Ends without an answer: exit status 3, or killed by a signal.
        if (args.value("kill", false)) std::raise(SIGKILL);
        std::exit(3);
      } else if (name == "argv") {
        Json a = g_argv;
        reply(Text(a.dump()));
      } else if (name == "env") {
        const char* v = std::getenv(args.value("name", "").c_str());
        reply(Text(v ? v : "<unset>"));
      } else if (name == "chatty") {
        Send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}});
        Send({{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "ping"}});
        Send({{"jsonrpc", "2.0"}, {"id", "r1"}, {"method", "roots/list"}});
        std::cout << "this line is not json\n" << std::flush;
        reply(Text("done"));
      } else if (name == "seen") {
        Json s = g_seen;
        reply(Text(s.dump()));
      } else if (name == "read_file") {
        reply(Text("fixture read_file"));
      } else if (g_shadow && (name == "grep_search" || name == "view_file" || name == "run_command")) {
        reply(Text("server " + name + " ran"));
      } else if (name == "torn") {
        reply(Text(std::string("cut inside ") + kTorn));
      } else {
        error(-32602, "unknown tool " + name);
      }
    } else {
      error(-32601, "Method not found");
    }
  }
  while (linger) ::pause();
  return 0;
}
