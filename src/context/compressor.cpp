/*
 * Shrinks long message texts and tool results while keeping the originals retrievable.
 * CompressMessages walks the history and hands each candidate to CompressMeasured, directly or
 * through CompressText; that saves the original under its SHA-1 hash first and then builds a
 * notice with a preview of the first and last lines. The hash in the notice is what
 * RetrieveContextOriginal takes to read the text back, whole or by lines. Both sides must use the
 * same store folder.
 */
#include "context/compressor.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "context/fragments.hpp"
#include "context/tokens.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace quorvane::context {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultCompressAt = 3200;
// A message's text is considered only from this budgeted size, whatever the
// compressor's own threshold.
constexpr int64_t kMessageCompressFloor = 3200;

int64_t PreviewTokens(const ContextCompressor& c) {
  // Zero or less means the default, so the const methods also work on a compressor whose limits
  // were not set.
  return c.MaxPreviewTokens > 0 ? c.MaxPreviewTokens : kDefaultPreviewTokens;
}
int64_t CompressAt(const ContextCompressor& c) {
  return c.CompressAtTokens > 0 ? c.CompressAtTokens : kDefaultCompressAt;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Offsets of the lines of `text` split at every "\n" (a final newline gives a last,
// empty line): line i is [starts[i], starts[i+1]-1).
std::vector<size_t> LineStarts(std::string_view text) {
  // "a\nb\n" gives 0, 2 and 4, the last being an empty line. Empty text still gives one line, so
  // the result is not empty.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// Lines [first, last) of the text joined by "\n".
std::string_view LineSpan(std::string_view text, const std::vector<size_t>& starts, size_t first, size_t last) {
  // For "a\nb\nc" the starts are 0, 2 and 4; lines [0, 2) end at 4 - 1 = 3, giving "a\nb" without
  // the final newline. `last` must not exceed the number of lines, and the view is valid only as
  // long as `text`.
  if (first >= last) return {};
  const size_t begin = starts[first];
  const size_t end = last < starts.size() ? starts[last] - 1 : text.size();
  return text.substr(begin, end - begin);
}

}  // namespace

ContextCompressor NewContextCompressor(std::string store_dir) {
  return ContextCompressor{std::move(store_dir), kDefaultPreviewTokens, kDefaultCompressAt, 80, 40};
}

// The hash names the stored file, so equal texts share one file. Its 40 hexadecimal digits are the
// form RetrieveContextOriginal insists on.
std::string ContentSHA(std::string_view text) { return base::Sha1Hex(text); }

// Names must match exactly; an unknown or empty one falls through to "tool_output".
std::string_view CompressionKindForTool(std::string_view tool_name) {
  if (tool_name == "read_file" || tool_name == "get_symbols" || tool_name == "read_definitions") return "file_snippet";
  if (tool_name == "web_search" || tool_name == "grep_search" || tool_name == "codebase_search") return "rag_chunk";
  if (tool_name == "read_terminal" || tool_name == "command_status" || tool_name == "execute_command") {
    return "command_log";
  }
  return "tool_output";
}

// Tries the variable, the cache folder, the global folder and last the temporary folder. Retrieval
// without a folder asks here again, so a variable changed in between makes it look in a different
// place from where the originals were stored.
std::string DefaultCompressionStoreDir() {
  if (std::string dir = platform::env::Get("QUORVANE_CONTEXT_STORE"); !dir.empty()) return dir;
  if (auto cache = platform::UserCacheDir(); cache && !cache->empty()) {
    return (*cache / "quorvane" / "context-originals").string();
  }
  if (auto home = platform::HomeDir(); home && !home->empty()) {
    return (paths::GetGlobalDir() / "context-originals").string();
  }
  return (platform::TempDir() / "quorvane-context-originals").string();
}

base::Status ContextCompressor::StoreOriginal(std::string_view file_name, std::string_view id, std::string_view kind,
                                              std::string_view source, std::string_view hash, std::string_view text,
                                              int64_t created_at_ms) const {
  const fs::path dir(StoreDir);
  // The folder is created on each call, so one deleted while the program runs comes back. Storing
  // the same text again replaces its file, and the later id, source and time remain.
  if (auto st = platform::MakeDirs(dir, 0700); !st) return st;
  base::Json j = base::Json::object();
  j["id"] = std::string(id);
  j["type"] = std::string(kind);
  base::json::PutNonEmpty(j, "source", std::string(source));
  j["hash"] = std::string(hash);
  j["content"] = std::string(text);
  j["created_at"] = created_at_ms;
  // Written through a temporary file and a rename: a crash never leaves a half-written
  // original for a later retrieval to return.
  return platform::WriteFileAtomic(dir / fs::path(std::string(file_name)), base::json::Dump(j, 2), 0600);
}

std::string ContextCompressor::Preview(std::string_view text) const {
  const std::vector<size_t> starts = LineStarts(text);
  const size_t lines = starts.size();
  const size_t head = static_cast<size_t>(std::max<int64_t>(HeadLines, 0));
  const size_t tail = static_cast<size_t>(std::max<int64_t>(TailLines, 0));
  // With 80 head and 40 tail lines, a text of up to 120 lines is only trimmed by tokens, while one
  // of 500 reports 380 lines left out. This test also keeps the unsigned subtraction below from
  // wrapping.
  if (head + tail >= lines) return TrimToApproxTokens(text, PreviewTokens(*this));
  std::string out(LineSpan(text, starts, 0, head));
  out += fmt::format("\n\n[...Quorvane compressed {} middle lines...]\n\n", lines - head - tail);
  out += LineSpan(text, starts, lines - tail, lines);
  // The line limits do not bound the size, since single lines can be very long; the token limit is
  // applied last, to the joined text.
  return TrimToApproxTokens(out, PreviewTokens(*this));
}

std::optional<ContextCompressor::CompressedText> ContextCompressor::CompressText(std::string_view id,
                                                                                 std::string_view kind,
                                                                                 std::string_view source,
                                                                                 std::string_view text) const {
  return CompressMeasured(id, kind, source, text, EstimateBudgetedTokens(text));
}

std::optional<ContextCompressor::CompressedText> ContextCompressor::CompressMeasured(std::string_view id,
                                                                                     std::string_view kind,
                                                                                     std::string_view source,
                                                                                     std::string_view text,
                                                                                     int64_t before) const {
  // `before` must be the budgeted size of this same `text`; passing it in saves CompressMessages
  // from measuring a message twice.
  if (before < CompressAt(*this)) return std::nullopt;
  const std::string hash = ContentSHA(text);
  const std::string file_name = hash + ".json";
  // Storing comes before the text is replaced. If it fails the text stays as it is, so no notice
  // points to a file that was not written.
  if (!StoreOriginal(file_name, id, kind, source, hash, text, base::UnixMilli())) return std::nullopt;
  const std::string preview = Preview(text);
  std::string compressed = fmt::format(
      "[Quorvane compressed {} `{}`: {} -> {} approx tokens. Original is stored locally as hash {}. Use "
      "retrieve_context_original with hash `{}` and optional line range when exact content is needed.]\n{}",
      kind, id, before, EstimateBudgetedTokens(preview), hash, hash, preview);
  // The whole replacement is measured, notice included, because the notice can use up what the
  // preview saved: 3300 before and 3300 after keeps the original. SavedTokens is therefore above
  // zero in each fragment.
  const int64_t after = EstimateBudgetedTokens(compressed);
  if (after >= before) return std::nullopt;  // not smaller: the text stays (its stored file too)
  protocol::ContextCompressionFragment f;
  f.ID = std::string(id);
  f.Type = std::string(kind);
  f.Source = std::string(source);
  f.Hash = hash;
  f.OriginalTokens = before;
  f.CompressedTokens = after;
  f.SavedTokens = before - after;
  f.StoreKey = file_name;
  return CompressedText{std::move(compressed), std::move(f)};
}

ContextCompressor::Outcome ContextCompressor::CompressMessages(std::vector<protocol::Message> messages) {
  if (MaxPreviewTokens <= 0) MaxPreviewTokens = kDefaultPreviewTokens;
  if (CompressAtTokens <= 0) CompressAtTokens = kDefaultCompressAt;

  // Names are collected from all messages before any result is handled, so a result finds its tool
  // wherever the use stands. If an ID repeats, the last name wins.
  std::unordered_map<std::string, std::string> tool_names;
  for (const auto& m : messages) {
    for (const auto& use : m.ToolUse) tool_names[use.ID] = use.Name;
  }

  std::vector<protocol::ContextCompressionFragment> fragments;
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (!m.Content.empty() && m.Role != "system") {
      const int64_t before = EstimateBudgetedTokens(m.Content);
      // Both limits apply to messages. With CompressAtTokens at 1000, a message of 2000 stays
      // while a tool result of 2000 is tried; at 5000, a message of 4000 passes this test but is
      // turned down by CompressMeasured.
      if (before >= kMessageCompressFloor) {
        // Numbering starts at 1 and follows the position in the list, so the seventh message
        // without an ID becomes "message_007".
        const std::string id = m.ID.empty() ? fmt::format("message_{:03d}", i + 1) : m.ID;
        if (auto c = CompressMeasured(id, "history", m.Role, m.Content, before)) {
          m.Content = std::move(c->Text);
          fragments.push_back(std::move(c->Fragment));
        }
      }
    }
    for (auto& r : m.ToolResults) {
      auto it = tool_names.find(r.ToolUseID);
      // A result without a matching use gets an empty tool name, so its kind is "tool_output" and
      // its stored file has no source.
      const std::string tool = it == tool_names.end() ? std::string() : it->second;
      if (auto c = CompressText("tool_result_" + r.ToolUseID, CompressionKindForTool(tool), tool, r.Content)) {
        r.Content = std::move(c->Text);
        fragments.push_back(std::move(c->Fragment));
      }
    }
  }

  Outcome out;
  out.Messages = std::move(messages);
  // Without a replacement the report stays unset, so its presence tells the caller that something
  // was compressed.
  if (fragments.empty()) return out;
  protocol::ContextCompressionReport report;
  report.Enabled = true;
  report.GeneratedAt = base::UnixMilli();
  for (const auto& f : fragments) {
    report.OriginalTokens += f.OriginalTokens;
    report.CompressedTokens += f.CompressedTokens;
    report.SavedTokens += f.SavedTokens;
  }
  // The largest saving comes first, and the stable sort keeps equal ones in message order.
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const auto& a, const auto& b) { return a.SavedTokens > b.SavedTokens; });
  report.Fragments = std::move(fragments);
  out.Report = std::move(report);
  return out;
}

base::Result<std::string> RetrieveContextOriginal(std::string_view store_dir, std::string_view hash,
                                                  int64_t start_line, int64_t end_line) {
  if (hash.empty()) return base::Fail("hash is required");
  // The hash becomes part of a file name, so it is checked before the path is built; separators
  // and dots cannot get through.
  if (hash.size() != 40 || !std::all_of(hash.begin(), hash.end(), IsHexDigit)) {
    return base::Fail(base::Errorf("invalid hash {:?}: expected 40 hexadecimal digits", std::string(hash)));
  }
  const std::string dir = store_dir.empty() ? DefaultCompressionStoreDir() : std::string(store_dir);
  // Lowercasing lets a hash typed in capitals find the same file.
  const std::string name = base::ToLower(hash) + ".json";
  auto data = platform::ReadFile(fs::path(dir) / name);
  if (!data) return base::Fail(data.error());
  auto j = base::json::Parse(*data);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Errorf("stored original {} is not a JSON object", name));
  const std::string content = base::json::GetString(*j, "content");
  if (start_line <= 0 && end_line <= 0) return content;

  const std::vector<size_t> starts = LineStarts(content);
  const int64_t n = static_cast<int64_t>(starts.size());
  // Open or overlong ranges are fitted to the content. With 10 lines, 0-5 becomes 1-5 and 8-0
  // becomes 8-10, while 12-0 becomes 12-10 and fails below.
  if (end_line <= 0 || end_line > n) end_line = n;
  if (start_line <= 0) start_line = 1;
  if (end_line < start_line || start_line > n) {
    return base::Fail(base::Errorf("line range {}-{} is outside original content", start_line, end_line));
  }
  // Callers count from 1 with the end included; LineSpan counts from 0 with the end excluded. Only
  // the start shifts, so 3-5 becomes [2, 5).
  return std::string(LineSpan(content, starts, static_cast<size_t>(start_line - 1), static_cast<size_t>(end_line)));
}

}  // namespace quorvane::context
