/*
 * Drives a language server child process with JSON-RPC messages over its standard input and
 * output, and turns its replies into flat JSON records. Every request Answer knows goes through
 * Sync first, so the server has the file's present text; then it either blocks in Call for a reply
 * or waits for diagnostics the server pushes. Replies come in on the process's reader, where
 * OnOutput files them in the maps guarded by `mu` and wakes the waiters through `cv`. The
 * initialize handshake in Start has to finish before other requests are sent.
 */
#include "support/lsp_editor.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::test {

namespace fs = std::filesystem;
using base::Json;

namespace {

std::string FileURI(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-_.~").find(static_cast<char>(c)) != std::string_view::npos;
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

std::string PathOfURI(std::string_view uri) {
  if (base::StartsWith(uri, "file://")) uri.remove_prefix(7);
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    // Needs two characters after the '%'; a '%' nearer the end is copied as it stands. The loop's
    // own ++i steps over the '%', the += 2 over the digits.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      out += static_cast<char>(std::stoi(std::string(uri.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

// Only ".c" counts as C; headers and every other extension are announced as C++.
std::string LanguageOf(const std::string& path) {
  return base::EndsWith(path, ".c") ? "c" : "cpp";
}

int64_t Line(const Json& range, const char* end) { return range.at(end).at("line").get<int64_t>() + 1; }

// A Location or LocationLink as the editor's location record.
Json LocationRecord(const Json& loc) {
  // Only a LocationLink has "targetUri". Start declines links for definitions and implementations,
  // yet both shapes are read here.
  bool link = loc.contains("targetUri");
  const Json& range = link ? loc.at("targetRange") : loc.at("range");
  Json out = Json::object();
  out["file"] = PathOfURI(loc.at(link ? "targetUri" : "uri").get<std::string>());
  out["start_line"] = Line(range, "start");
  out["end_line"] = Line(range, "end");
  return out;
}

// A null result means nothing was found and gives an empty array; a single object gives an array
// of one, so callers see one shape.
Json Locations(const Json& result) {
  Json out = Json::array();
  if (result.is_null()) return out;
  if (result.is_object()) {
    out.push_back(LocationRecord(result));
    return out;
  }
  for (const auto& loc : result) out.push_back(LocationRecord(loc));
  return out;
}

// The index is the protocol's 1-based kind number, so slot 0 is a filler that is never returned: 5
// gives "Class", 23 gives "Struct", 0 or 27 gives "Unknown".
std::string_view SymbolKind(int64_t kind) {
  static constexpr std::string_view kNames[] = {
      "",         "File",     "Module",    "Namespace", "Package",    "Class",       "Method",
      "Property", "Field",    "Constructor", "Enum",    "Interface",  "Function",    "Variable",
      "Constant", "String",   "Number",    "Boolean",   "Array",      "Object",      "Key",
      "Null",     "EnumMember", "Struct",  "Event",     "Operator",   "TypeParameter"};
  return kind > 0 && kind < static_cast<int64_t>(std::size(kNames)) ? kNames[kind] : "Unknown";
}

// Appends each symbol before descending into its children, which keeps parents ahead of their
// members. A null result adds nothing.
void FlattenSymbols(const Json& list, Json& out) {
  if (!list.is_array()) return;
  for (const auto& s : list) {
    // Hierarchical symbols carry their own range; the flat form keeps it inside "location".
    const Json& range = s.contains("range") ? s.at("range") : s.at("location").at("range");
    Json rec = Json::object();
    rec["name"] = base::json::GetString(s, "name");
    rec["kind"] = SymbolKind(base::json::GetInt(s, "kind"));
    rec["start_line"] = Line(range, "start");
    rec["end_line"] = Line(range, "end");
    out.push_back(std::move(rec));
    if (s.contains("children")) FlattenSymbols(s.at("children"), out);
  }
}

std::string_view SeverityName(int64_t s) {
  switch (s) {
    case 1:
      return "Error";
    case 2:
      return "Warning";
    case 3:
      return "Information";
    default:
      return "Hint";
  }
}

}  // namespace

// `mu` guards the members declared after `cv`. It is released before anything is written to the
// server, so a slow write does not keep the lock.
struct LspEditor::Impl {
  Options options;
  fs::path root;
  std::unique_ptr<platform::Process> proc;

  std::mutex mu;
  std::condition_variable cv;
  std::string buffer;                              // unread bytes of the server's output
  int64_t next_id = 1;
  std::map<int64_t, Json> answers;                 // by request id: the whole response
  std::map<std::string, std::pair<int64_t, Json>> diagnostics;  // by URI: version, list
  std::map<std::string, std::pair<int64_t, std::string>> open;  // by URI: version, text

  // The length counts the bytes of the dumped body, not its characters, as the framing requires.
  base::Status Write(const Json& msg) {
    std::string body = base::json::Dump(msg);
    return proc->WriteStdin(fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body));
  }

  base::Status Notify(const std::string& method, Json params) {
    return Write(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }

  // Sends a request and blocks until OnOutput files the response under the same id, or
  // options.wait runs out.
  base::Result<Json> Call(const std::string& method, Json params) {
    int64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
    }
    if (auto st = Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
        !st) {
      return base::Fail(st.error());
    }
    std::unique_lock lock(mu);
    // The reply may arrive before this wait begins; the predicate is tested first, so it is not
    // missed. One that comes after the time-out stays under an id no later call uses.
    if (!cv.wait_for(lock, options.wait, [&] { return answers.count(id) > 0; })) {
      return base::Fail(fmt::format("{}: no answer from the language server", method));
    }
    Json resp = std::move(answers[id]);
    answers.erase(id);
    if (resp.contains("error")) return base::Fail(fmt::format("{}: {}", method, base::json::Dump(resp["error"])));
    return resp.contains("result") ? resp["result"] : Json();
  }

  // Runs on the process's reader: splits the output into messages.
  void OnOutput(std::string_view chunk) {
    std::vector<Json> requests;  // the server's own requests, answered below
    {
      std::lock_guard lock(mu);
      buffer.append(chunk);
      // A chunk can end in mid-message or hold several messages, so this takes out every complete
      // one and leaves the rest in `buffer` for the next call.
      for (;;) {
        size_t head_end = buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        size_t length = 0;
        for (const auto& line : base::Split(buffer.substr(0, head_end), "\r\n")) {
          // "content-length:" is 15 characters long, and stoul skips the space after it.
          if (base::StartsWith(base::ToLower(line), "content-length:")) length = std::stoul(line.substr(15));
        }
        // With "Content-Length: 20" the header is 18 bytes and the body starts at 22, so nothing
        // is taken until 42 bytes are there.
        if (buffer.size() < head_end + 4 + length) break;
        auto msg = base::json::Parse(std::string_view(buffer).substr(head_end + 4, length));
        // Removed before the parse result is checked, so a malformed body is skipped and the next
        // header still lines up.
        buffer.erase(0, head_end + 4 + length);
        if (!msg || !msg->is_object()) continue;
        // An id without a method is a response to Call; with a method it is the server's own
        // request. Other notifications than diagnostics are dropped.
        if (msg->contains("id") && !msg->contains("method")) {
          if ((*msg)["id"].is_number_integer()) {
            // Copied out first because the assignment below moves the message away.
            const int64_t id = (*msg)["id"].get<int64_t>();
            answers[id] = std::move(*msg);
          }
        } else if (base::json::GetString(*msg, "method") == "textDocument/publishDiagnostics") {
          const Json& p = (*msg)["params"];
          const Json* list = base::json::Find(p, "diagnostics");
          // Each publication replaces the file's whole list; it is not merged with the former one.
          diagnostics[base::json::GetString(p, "uri")] = {base::json::GetInt(p, "version"),
                                                          list ? *list : Json::array()};
        } else if (msg->contains("id")) {
          requests.push_back(std::move(*msg));
        }
      }
    }
    // Waiters look for different ids or files, so all are woken and each tests its own condition.
    cv.notify_all();
    // Every server request gets a null result, so the server is not left waiting for a reply.
    for (const auto& r : requests) (void)Write(Json{{"jsonrpc", "2.0"}, {"id", r["id"]}, {"result", nullptr}});
  }

  // Opens the document, or sends its new text when it changed; the URI and version.
  base::Result<std::pair<std::string, int64_t>> Sync(const std::string& path) {
    auto text = platform::ReadFile(path);
    if (!text) return base::Fail(text.error());
    const std::string uri = FileURI(path);
    int64_t version;
    bool first;
    {
      std::lock_guard lock(mu);
      auto it = open.find(uri);
      first = it == open.end();
      // Unchanged text sends nothing and keeps its version, so diagnostics already received for it
      // still satisfy Diagnostics at once.
      if (!first && it->second.second == *text) return std::make_pair(uri, it->second.first);
      version = first ? 1 : it->second.first + 1;
      open[uri] = {version, *text};
    }
    base::Status st;
    if (first) {
      st = Notify("textDocument/didOpen",
                  {{"textDocument", {{"uri", uri}, {"languageId", LanguageOf(path)}, {"version", version}, {"text", *text}}}});
    } else {
      // A content change without a range replaces the whole document.
      st = Notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", version}}},
                                              {"contentChanges", Json::array({{{"text", *text}}})}});
    }
    if (!st) return base::Fail(st.error());
    return std::make_pair(uri, version);
  }

  // Diagnostics are pushed, not requested: this waits for a list at least as new as the synced
  // text. At version 3, a list published for version 2 is stale and the wait goes on.
  base::Result<Json> Diagnostics(const std::string& path) {
    auto doc = Sync(path);
    if (!doc) return base::Fail(doc.error());
    const auto& [uri, version] = *doc;
    Json list;
    {
      std::unique_lock lock(mu);
      bool got = cv.wait_for(lock, options.wait, [&] {
        auto it = diagnostics.find(uri);
        return it != diagnostics.end() && it->second.first >= version;
      });
      if (!got) return base::Fail("get_diagnostics: no diagnostics from the language server");
      // Copied under the lock, since the reader may replace the list at any moment.
      list = diagnostics[uri].second;
    }
    Json out = Json::array();
    for (const auto& d : list) {
      Json rec = Json::object();
      rec["file"] = path;
      rec["line"] = Line(d.at("range"), "start");
      rec["message"] = base::json::GetString(d, "message");
      rec["severity"] = SeverityName(base::json::GetInt(d, "severity", 1));
      out.push_back(std::move(rec));
    }
    return out;
  }

  base::Result<Json> AtPosition(const std::string& method, const Json& payload, Json extra = Json::object()) {
    const std::string path = base::json::GetString(payload, "path");
    auto doc = Sync(path);
    if (!doc) return base::Fail(doc.error());
    Json params = {{"textDocument", {{"uri", doc->first}}},
                   {"position", {{"line", base::json::GetInt(payload, "line", 1) - 1},
                                 {"character", base::json::GetInt(payload, "character")}}}};
    for (auto& [k, v] : extra.items()) params[k] = v;
    auto result = Call(method, std::move(params));
    if (!result) return base::Fail(result.error());
    return Locations(*result);
  }
};

LspEditor::LspEditor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<LspEditor>> LspEditor::Start(const fs::path& root, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Resolves symbolic links, and throws when the directory does not exist.
  impl->root = fs::canonical(root);
  platform::ProcessOptions po;
  po.args = impl->options.command;
  po.dir = impl->root.string();
  po.stdin_mode = platform::StdinMode::kPipe;
  // The Impl stays at the same address when its unique_ptr moves into the editor, so the
  // callback's pointer remains valid.
  Impl* raw = impl.get();
  po.on_stdout = [raw](std::string_view chunk) { raw->OnOutput(chunk); };
  po.on_stderr = [](std::string_view) {};
  auto proc = platform::Process::Start(base::Context::Background(), std::move(po));
  if (!proc) return base::Fail(proc.error());
  impl->proc = std::move(*proc);
  // Built before the handshake so that a failure below runs the destructor, which ends the
  // process.
  std::unique_ptr<LspEditor> editor(new LspEditor(std::move(impl)));

  // Versions let Diagnostics tell fresh lists from stale ones, and hierarchical symbols supply the
  // children that FlattenSymbols walks.
  Json caps = {{"textDocument",
                {{"publishDiagnostics", {{"versionSupport", true}}},
                 {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}},
                 {"definition", {{"linkSupport", false}}},
                 {"implementation", {{"linkSupport", false}}}}}};
  const std::string root_uri = FileURI(raw->root.string());
  auto init = raw->Call("initialize", {{"processId", nullptr},
                                       {"rootUri", root_uri},
                                       {"capabilities", caps},
                                       {"workspaceFolders", Json::array({{{"uri", root_uri}, {"name", "workspace"}}})}});
  if (!init) return base::Fail(init.error());
  if (auto st = raw->Notify("initialized", Json::object()); !st) return base::Fail(st.error());
  return editor;
}

LspEditor::~LspEditor() {
  if (!impl_ || !impl_->proc) return;
  auto saved = impl_->options.wait;
  // Shortens the wait for the shutdown reply, so an unresponsive server holds up destruction for
  // about ten seconds before the kill, not the default sixty and more.
  impl_->options.wait = std::chrono::seconds(5);
  if (impl_->Call("shutdown", nullptr)) (void)impl_->Notify("exit", nullptr);
  impl_->options.wait = saved;
  impl_->proc->CloseStdin();
  if (!impl_->proc->WaitFor(std::chrono::seconds(5))) impl_->proc->Kill();
  // Reached on both paths, because the output callback points into the Impl that is freed next.
  impl_->proc->Wait();
}

// Maps the agent's request names to protocol methods; an unknown name fails without contacting the
// server.
base::Result<Json> LspEditor::Answer(std::string_view method, const Json& payload) {
  const std::string path = base::json::GetString(payload, "path");
  if (method == "get_diagnostics") return impl_->Diagnostics(path);
  if (method == "get_definitions") return impl_->AtPosition("textDocument/definition", payload);
  if (method == "get_implementations") return impl_->AtPosition("textDocument/implementation", payload);
  if (method == "get_references") {
    // The declaration itself is listed among the references.
    return impl_->AtPosition("textDocument/references", payload, {{"context", {{"includeDeclaration", true}}}});
  }
  if (method == "get_symbols") {
    auto doc = impl_->Sync(path);
    if (!doc) return base::Fail(doc.error());
    auto result = impl_->Call("textDocument/documentSymbol", {{"textDocument", {{"uri", doc->first}}}});
    if (!result) return base::Fail(result.error());
    Json out = Json::array();
    FlattenSymbols(*result, out);
    return out;
  }
  return base::Fail(fmt::format("unknown editor request: {}", method));
}

}  // namespace quorvane::test
