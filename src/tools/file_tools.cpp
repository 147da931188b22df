// The file tools (list, read, write, replace, batch edit, semantic search) and the
// checkpoint and mode tools.
//
// Every path the model gives is resolved once (ResolveToolPath), by the kernel beneath
// the workspace; the ignore, read, mode and project-permission checks see both the path
// as given and the workspace-relative real path, and every read, existence test,
// checkpoint, proposal and write uses the one resolved path, so no spelling of a path
// ("./.env", "sub/../.env", "lnk/../x", a link) gets past a check that the plain name
// would meet. Reads go through the descriptor opened for the judged file and writes
// through its folder held open (OpenJudged, OpenJudgedForWrite), so what is read or
// written is what was judged.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/binary_data.hpp"
#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "protocol/context_values.hpp"
#include "safeguard/backup.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"

namespace quorvane::tools {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kFileExists =
    "ERROR: File exists. STOP. Do not try to write this file again. Use replace_file_content OR skip this step.";

// Whether the last element of a path names an artifact document.
bool IsArtifactName(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string name = base::ToLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (base::EndsWith(name, ".md") &&
      (base::Contains(name, "plan") || base::Contains(name, "analysis") || base::Contains(name, "report"))) {
    return true;
  }
  return base::Contains(name, "implementation_plan") || base::Contains(name, "walkthrough") ||
         base::Contains(name, "task.md") || base::EndsWith(name, ".resolved");
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

// What kind of binary data a file holds, by the signature its first bytes carry.
std::string_view BinaryKind(std::string_view head) {
  static constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
      {"\x89PNG\r\n\x1a\n", "PNG image"},
      {"\xff\xd8\xff", "JPEG image"},
      {"GIF87a", "GIF image"},
      {"GIF89a", "GIF image"},
      {"%PDF-", "PDF document"},
      {"PK\x03\x04", "ZIP archive"},
      {"\x1f\x8b", "gzip archive"},
      {"BZh", "bzip2 archive"},
      {"\xfd" "7zXZ", "xz archive"},
      {"7z\xbc\xaf\x27\x1c", "7-Zip archive"},
      {"\x7f" "ELF", "ELF executable"},
      {"MZ", "Windows executable"},
      {"\xcf\xfa\xed\xfe", "Mach-O executable"},
      {std::string_view("\0asm", 4), "WebAssembly module"},
      {std::string_view("SQLite format 3\0", 16), "SQLite database"},
  };
  for (const auto& [signature, kind] : kSignatures) {
    if (head.starts_with(signature)) return kind;
  }
  if (head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "WebP image";
  return "binary data";
}

std::string SizeText(size_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double size = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  for (; size >= 1024 && unit + 1 < std::size(kUnits); ++unit) size /= 1024;
  return fmt::format("{:.1f} {}", size, kUnits[unit]);
}

// A path as one word of a POSIX shell.
std::string ShellWord(std::string_view path) {
  if (!path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-+") ==
                           std::string_view::npos) {
    return std::string(path);
  }
  return "'" + base::ReplaceAll(path, "'", "'\\''") + "'";
}

// What read_file answers for a binary file in place of its bytes, which reach the
// model as replacement characters by the thousand and tell it nothing.
std::string BinaryFileNote(std::string_view path, std::string_view content) {
  const std::string word = ShellWord(path);
  return fmt::format(
      "{} is a binary file ({}, {}); its content is not shown as text. To inspect it, run a command such as "
      "`file {}` or `xxd {} | head -n 20`.",
      path, BinaryKind(content), SizeText(content.size()), word, word);
}

}  // namespace

base::Result<ResolvedPath> NativeExecutor::ResolveToolPath(const base::Context& ctx, std::string_view path) {
  if (!IsArtifactName(path)) return ResolvePath(path);
  std::string session = SessionIDOrDefault(ctx);
  // The session id is one folder name: anything that could leave the artifact folder
  // is refused.
  if (session == "." || session == ".." || base::Contains(session, "/") || base::Contains(session, "\\") ||
      base::Contains(session, std::string_view("\0", 1))) {
    return base::Fail(base::Errorf("invalid session id for artifact folder: {}", base::Quote(session)));
  }
  stdfs::path dir = stdfs::path(Workspace()) / ".quorvane" / "artifacts" / session;
  auto slash = path.find_last_of('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The folder is made beneath the workspace: a link a repository carries in its place
  // (to HOME, to another project) makes no folder there and takes no write.
  auto ws = platform::Beneath::Open(Workspace());
  if (!ws) return base::Fail(base::Error::Wrap("failed to create artifact dir", ws.error()));
  auto target = ws->OpenForWrite(".quorvane/artifacts/" + session + "/" + name, true);
  if (!target) return base::Fail(base::Error::Wrap("failed to create artifact dir", target.error()));
  if (target->folder() != ws->root() / ".quorvane" / "artifacts" / session) {
    return base::Fail(base::Errorf("failed to create artifact dir: .quorvane/artifacts/{} is reached through a link", session));
  }
  return ResolvePath((dir / name).string());
}

namespace {

// The forms of one path that the checks see: as given, and relative to the workspace
// (the real path when it lies outside).
std::vector<std::string> CheckedForms(std::string_view given, const ResolvedPath& where) {
  std::vector<std::string> forms{std::string(given)};
  std::string real = where.outside ? where.real : where.relative;
  if (real != given) forms.push_back(std::move(real));
  return forms;
}

// The content of the judged file, read through the descriptor the kernel opened for it;
// a workspace that is no local folder is read through the host.
base::Result<std::string> ReadJudgedFile(host::Host& host, std::string_view workspace, const ResolvedPath& judged) {
  auto content = ReadJudged(workspace, judged);
  if (!content && content.error().Is(kNoLocalWorkspace)) return host.ReadFile(judged.real);
  return content;
}

// The entries of the judged folder, listed through the descriptor opened for it, by
// name.
base::Result<std::vector<host::FileInfo>> ListJudgedFolder(host::Host& host, std::string_view workspace,
                                                           const ResolvedPath& judged) {
  auto opened = OpenJudged(workspace, judged);
  if (!opened) {
    if (opened.error().Is(kNoLocalWorkspace)) return host.ListDir(judged.real);
    return base::Fail(opened.error());
  }
  auto entries = opened->file.List();
  if (!entries) return base::Fail(entries.error());
  std::vector<host::FileInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(host::FileInfo{.Name = std::move(e.name), .IsDir = e.is_dir});
  std::sort(out.begin(), out.end(), [](const host::FileInfo& a, const host::FileInfo& b) { return a.Name < b.Name; });
  return out;
}

// Where a change of the judged file is written: inside the workspace, the file's folder
// held open beneath it (the write goes through `path`, which names the file in that
// folder); outside it (asked about by its real path), the real path.
struct EditPlace {
  std::optional<platform::WriteTarget> held;
  std::string path;
  std::string real;  // the judged path, which errors name in place of `path`

  base::Error Named(const base::Error& e) const {
    if (!held || !base::Contains(e.message(), path)) return e;
    return base::Error(base::ReplaceAll(e.message(), path, real), e.kind());
  }
  base::Status Named(base::Status st) const {
    if (st) return st;
    return base::Fail(Named(st.error()));
  }
};

base::Result<EditPlace> PlaceEdit(std::string_view workspace, const ResolvedPath& judged) {
  if (judged.outside) return EditPlace{std::nullopt, judged.real, judged.real};
  auto target = OpenJudgedForWrite(workspace, judged);
  if (!target) {
    if (target.error().Is(kNoLocalWorkspace)) return EditPlace{std::nullopt, judged.real, judged.real};
    return base::Fail(target.error());
  }
  std::string anchor = target->anchor().string();
  return EditPlace{std::move(*target), std::move(anchor), judged.real};
}

}  // namespace

// The ignore matcher over both forms; its own refusal, unwrapped.
static base::Status CheckIgnore(safeguard::IgnoreMatcher& ignore, const std::vector<std::string>& forms) {
  for (const auto& f : forms) {
    if (auto st = ignore.CheckPath(f); !st) return st;
  }
  return base::Ok();
}

base::Result<std::string> NativeExecutor::ListDir(const base::Context& ctx, const base::RawJson& args) {
  std::string path;
  if (auto st = DecodeArgs(args, {{"path", &path}}); !st) return base::Fail(InvalidArguments(st.error()));
  auto where = ResolveToolPath(ctx, path);
  if (!where) return base::Fail(base::Error::Wrap("list dir", where.error()));
  if (auto st = CheckIgnore(Ignore(), CheckedForms(path, *where)); !st) {
    return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  }
  if (auto st = read_rules_->CheckKept(CheckedForms(path, *where)); !st) return base::Fail(st.error());
  auto entries = ListJudgedFolder(*deps_.host, Workspace(), *where);
  if (!entries) return base::Fail(base::Error::Wrap("list dir", entries.error()));
  if (entries->empty()) return std::string("(empty directory)");
  // An entry read_file would refuse is not named; one it would ask about (a link that
  // leads outside) is.
  std::string out;
  for (const auto& e : *entries) {
    if (!where->outside) {
      std::string entry = where->relative == "." ? e.Name : where->relative + "/" + e.Name;
      if (JudgeRead(Workspace(), *read_rules_, entry) == ReadVerdict::kRefused) continue;
    }
    out += fmt::format("{} ({})\n", e.Name, e.IsDir ? "dir" : "file");
  }
  if (out.empty()) return std::string("(empty directory)");
  return out;
}

base::Status NativeExecutor::CheckReadAccess(std::string_view given, const ResolvedPath& where) {
  return ReadAccess(given, where);
}

std::optional<std::string> NativeExecutor::Inside(std::string_view path) const {
  auto where = ResolvePath(path);
  if (!where || where->outside) return std::nullopt;
  return where->relative;
}

bool NativeExecutor::Readable(std::string_view given, std::string_view relative) const {
  return ReadAccess(given, ResolvedPath{.relative = std::string(relative)}).has_value();
}

base::Status NativeExecutor::ReadAccess(std::string_view given, const ResolvedPath& where) const {
  return read_rules_->Check(CheckedForms(given, where));
}

base::Result<std::string> NativeExecutor::ReadFile(const base::Context& ctx, const base::RawJson& args) {
  std::string path;
  if (auto st = DecodeArgs(args, {{"path", &path}}); !st) return base::Fail(InvalidArguments(st.error()));
  auto where = ResolveToolPath(ctx, path);
  if (!where) return base::Fail(base::Error::Wrap("read file", where.error()));
  if (auto st = CheckReadAccess(path, *where); !st) return base::Fail(st.error());
  auto content = ReadJudgedFile(*deps_.host, Workspace(), *where);
  if (!content) return base::Fail(base::Error::Wrap("read file", content.error()));
  if (auto text = base::TextFromUTF16(*content)) return std::move(*text);
  if (base::LooksBinary(*content)) return BinaryFileNote(path, *content);
  return std::move(*content);
}

namespace {

struct EditChecks {
  std::string mode_reason;  // set when the mode refuses
  std::optional<base::Error> safeguard;
};

}  // namespace

// The mode's and the project's checks for changing a file, over every form.
static EditChecks CheckEdit(const modes::Mode& mode, const std::shared_ptr<safeguard::Manager>& guard,
                            const std::vector<std::string>& forms) {
  EditChecks out;
  for (const auto& f : forms) {
    auto [ok, reason] = modes::CanAccessFile(mode, f);
    if (!ok) {
      out.mode_reason = reason.empty() ? "access denied" : reason;
      return out;
    }
  }
  if (guard) {
    for (const auto& f : forms) {
      if (auto st = guard->CheckFileAccess(f, true); !st) {
        out.safeguard = st.error();
        return out;
      }
    }
  }
  return out;
}

base::Status NativeExecutor::KeptRefusal(std::string_view path) const {
  if (path.empty() || IsArtifactName(path)) return base::Ok();
  auto where = ResolvePath(path);
  if (!where) return base::Ok();
  return read_rules_->CheckKept(CheckedForms(path, *where));
}

base::Status NativeExecutor::EditRefusedByRules(std::string_view path, const modes::Mode& mode) {
  if (path.empty() || IsArtifactName(path)) return base::Ok();
  auto where = ResolvePath(path);
  if (!where) return base::Ok();
  auto forms = CheckedForms(path, *where);
  if (auto st = read_rules_->CheckKept(forms); !st) return st;
  if (auto st = CheckIgnore(Ignore(), forms); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  auto checks = CheckEdit(mode, deps_.safeguard, forms);
  if (!checks.mode_reason.empty()) return base::Fail(base::Errorf("permission denied: {}", checks.mode_reason));
  if (checks.safeguard) return base::Fail(base::Error::Wrap("safeguard", *checks.safeguard));
  return base::Ok();
}

// A failed snapshot before an edit. Without git the user learns what is missing and
// the setting under which edits need no git.
static base::Error SnapshotFailure(const base::Error& cause) {
  if (cause.IsNotFound() && !platform::LookPath("git")) {
    return base::Wrapf(cause,
                       "failed to create safeguard checkpoint: checkpoints need git, which is not on PATH; install "
                       "git, or turn checkpoints off with \"quorvane config set context.enable_checkpoints false\" "
                       "to edit without them ({})",
                       cause);
  }
  return base::Error::Wrap("failed to create safeguard checkpoint", cause);
}

// The checkpoint taken before a single-file change: a snapshot while checkpoints are on,
// else a backup of the file.
static base::Status EditCheckpoint(const std::shared_ptr<safeguard::Manager>& guard, const std::string& real,
                                   std::string_view verb, std::string_view given) {
  if (guard && guard->SnapshotsEnabled()) {
    auto hash = guard->CreateCheckpoint(fmt::format("Checkpoint before {} {}", verb, given));
    if (!hash) return base::Fail(SnapshotFailure(hash.error()));
    return base::Ok();
  }
  auto copy = safeguard::Backup(real);
  if (!copy) return base::Fail(base::Error::Wrap("safeguard backup failed", copy.error()));
  return base::Ok();
}

static bool VerifierOn(const std::shared_ptr<safeguard::Manager>& guard) {
  if (!guard) return true;
  const auto& s = guard->ToolsSettings();
  return !(s && s->disable_llm_correction);
}

base::Status NativeExecutor::LeadsWhereJudged(const base::Context& ctx, std::string_view given,
                                              const ResolvedPath& judged) {
  // Resolved again once the answer is in: a path swapped for a link (or a folder of it
  // for a link) while the question was open leads elsewhere, and nothing is written.
  auto now = ResolveToolPath(ctx, given);
  if (now && now->real == judged.real && now->outside == judged.outside) return base::Ok();
  return base::Fail(base::Errorf(
      "{} no longer leads to the file that was approved ({}); it was changed while the change waited for approval, "
      "and nothing was written",
      given, ShownPath(judged)));
}

base::Result<std::string> NativeExecutor::WriteFile(const base::Context& ctx, const base::RawJson& args,
                                                    const PreparedCall* call) {
  std::string path, content;
  bool overwrite = false;
  if (auto st = DecodeArgs(args, {{"path", &path}, {"content", &content}, {"overwrite", &overwrite}}); !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  // An empty path resolves to the workspace folder itself, which exists: without this
  // the model would be told that "the file" exists and must not be written again.
  if (path.empty()) return base::Fail("path is required: give the path of the file to write");
  auto where = ResolveToolPath(ctx, path);
  if (!where) return base::Fail(where.error());
  auto forms = CheckedForms(path, *where);
  if (auto st = CheckIgnore(Ignore(), forms); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  // A file read_file may not read is not written either, and nothing is said about it.
  if (auto st = CheckReadAccess(path, *where); !st) return base::Fail(st.error());
  if (FileExists(where->real) && !overwrite) return base::Fail(std::string(kFileExists));
  auto checks = CheckEdit(modes::ModeOf(ctx), deps_.safeguard, forms);
  if (!checks.mode_reason.empty()) return base::Fail(base::Errorf("permission denied: {}", checks.mode_reason));
  if (checks.safeguard) return base::Fail(base::Error::Wrap("safeguard", *checks.safeguard));
  std::string current;
  if (FileExists(where->real)) {
    if (auto old = ReadJudgedFile(*deps_.host, Workspace(), *where)) current = std::move(*old);
  }
  if (auto st = EditCheckpoint(deps_.safeguard, where->real, "writing to", path); !st) return base::Fail(st.error());
  auto applied = ReviewProposedEdit(ctx, "write_file", where->real, fmt::format("Write to file: {}", ShownPath(*where)),
                                    current, content, call);
  if (!applied) return base::Fail(applied.error());
  if (!*applied) {
    if (auto st = LeadsWhereJudged(ctx, path, *where); !st) return base::Fail(st.error());
    auto place = PlaceEdit(Workspace(), *where);
    if (!place) return base::Fail(base::Error::Wrap("write file", place.error()));
    if (auto st = place->Named(deps_.host->WriteFile(place->path, content)); !st) {
      return base::Fail(base::Error::Wrap("write file", st.error()));
    }
  }
  if (VerifierOn(deps_.safeguard)) {
    if (auto st = verifier_->Verify(ctx, where->real); !st) {
      // The sandbox, not the code, may have stopped the check: nothing is to be fixed.
      if (st.error().Is(safeguard::kCouldNotCheckCode)) {
        return fmt::format("File written successfully; the check after the edit did not pass: {}",
                           st.error().message());
      }
      return base::Fail(base::Errorf("file written, but failed verification: {}. Please fix the code",
                                     st.error().message()));
    }
  }
  return std::string("File written successfully");
}

// `text` with every line break spelled `eol` ("\r\n" or "\n").
static std::string WithLineEnds(std::string_view text, std::string_view eol) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the \n that follows writes it
    if (text[i] == '\n') {
      out += eol;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Host::ReplaceInFile, matching line breaks alike: a target the file does not hold as
// given is looked for again with the other spelling of its line breaks (the model sends
// "\n" for a file read with "\r\n", or the reverse), and the replacement then takes the
// file's spelling, so the edit keeps the file's own line endings.
static host::ReplaceOutcome ReplaceWithFileLineEnds(host::Host& host, const std::string& real, std::string_view target,
                                                    std::string_view replacement, const host::ReplaceGate& gate) {
  auto outcome = host.ReplaceInFile(real, target, replacement, gate);
  if (outcome.status != host::ReplaceStatus::kNotFound || target.find('\n') == std::string_view::npos) return outcome;
  for (std::string_view eol : {std::string_view("\r\n"), std::string_view("\n")}) {
    std::string other = WithLineEnds(target, eol);
    if (other == target) continue;
    outcome = host.ReplaceInFile(real, other, WithLineEnds(replacement, eol), gate);
    if (outcome.status != host::ReplaceStatus::kNotFound) return outcome;
  }
  return outcome;
}

base::Result<std::string> NativeExecutor::ReplaceFileContent(const base::Context& ctx, const base::RawJson& args,
                                                             const PreparedCall* call) {
  std::string path, target, replacement, target_file;
  if (auto st = DecodeArgs(args, {{"path", &path},
                                  {"TargetContent", &target},
                                  {"ReplacementContent", &replacement},
                                  {"TargetFile", &target_file}});
      !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  if (path.empty()) path = target_file;
  if (path.empty()) return base::Fail("Path or TargetFile is required");
  auto where = ResolveToolPath(ctx, path);
  if (!where) return base::Fail(where.error());
  auto forms = CheckedForms(path, *where);
  if (auto st = CheckIgnore(Ignore(), forms); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  // Judged as a read too: whether the target is found tells what the file holds.
  if (auto st = CheckReadAccess(path, *where); !st) return base::Fail(st.error());
  if (target.empty()) return base::Fail("TargetContent cannot be empty");
  auto checks = CheckEdit(modes::ModeOf(ctx), deps_.safeguard, forms);
  if (!checks.mode_reason.empty()) return base::Fail(base::Errorf("permission denied: {}", checks.mode_reason));
  if (checks.safeguard) return base::Fail(base::Error::Wrap("safeguard", *checks.safeguard));
  // Read before edit: a read of the same file under the given, the workspace-relative
  // or the real spelling counts.
  if (auto sessions = Sessions()) {
    if (auto tracker = sessions->GetFileTracker(SessionIDOrDefault(ctx))) {
      bool read = tracker->HasRead(path) || tracker->HasRead(where->real) ||
                  (!where->outside && (tracker->HasRead(where->relative) || tracker->HasRead("./" + where->relative)));
      if (!read) {
        return base::Fail(base::Errorf(
            "SAFETY VIOLATION: You are attempting to edit '{}' without reading it first in this session. This is "
            "forbidden to prevent hallucinations. Please use 'read_file' to examine the content before editing.",
            path));
      }
    }
  }
  // Counted first (its refusals come before any checkpoint), then the checkpoint, the
  // review, and the write; the whole old and new contents are built only when the
  // editor is shown the edit.
  const host::ReplaceGate gate = [&](const host::EditContentsSource& contents) -> base::Result<bool> {
    if (auto st = EditCheckpoint(deps_.safeguard, where->real, "replace_file_content in", path); !st) {
      return base::Fail(st.error());
    }
    auto applied = ReviewProposedEdit(ctx, "replace_file_content", where->real,
                                      fmt::format("Replace content in file: {}", ShownPath(*where)), contents, call);
    if (!applied) return base::Fail(applied.error());
    if (!*applied) {
      if (auto st = LeadsWhereJudged(ctx, path, *where); !st) return base::Fail(st.error());
    }
    return !*applied;
  };
  auto place = PlaceEdit(Workspace(), *where);
  if (!place) return base::Fail(base::Error::Wrap("read file failed", place.error()));
  auto outcome = ReplaceWithFileLineEnds(*deps_.host, place->path, target, replacement, gate);
  if (outcome.error) outcome.error = place->Named(*outcome.error);
  switch (outcome.status) {
    case host::ReplaceStatus::kNotFound:
      return base::Fail("TargetContent not found in file. Please ensure exact match including whitespace.");
    case host::ReplaceStatus::kMultiple:
      return base::Fail("TargetContent found multiple times. Please provide more context to make it unique.");
    case host::ReplaceStatus::kFailed:
      switch (outcome.failed_at) {
        case host::ReplaceStep::kRead:
          return base::Fail(base::Error::Wrap("read file failed", *outcome.error));
        case host::ReplaceStep::kGate:
          return base::Fail(*outcome.error);
        case host::ReplaceStep::kWrite:
          return base::Fail(base::Error::Wrap("write file failed", *outcome.error));
      }
      break;
    case host::ReplaceStatus::kLeft:
    case host::ReplaceStatus::kWritten:
      break;
  }
  if (auto auditor = Auditor()) {
    auto verdict = auditor->AuditAction(ctx, "Edit file " + path, "replace_file_content", args,
                                        "File updated successfully", "File content should be correctly updated");
    if (verdict && !verdict->Approved) {
      return "File updated, but VERIFICATION REJECTED: " + verdict->Feedback +
             ". Please review your changes and fix any errors.";
    }
  }
  return std::string("File updated successfully");
}

namespace {

struct Edit {
  std::string path;
  std::string type;
  std::string content;
  std::string target;
  std::string replacement;
  ResolvedPath where;
};

}  // namespace

// Replaces the one occurrence of `target` in the file (the batch's replace edits).
static base::Status ApplyReplace(host::Host& host, const std::string& real, std::string_view target,
                                 std::string_view replacement) {
  auto outcome = ReplaceWithFileLineEnds(host, real, target, replacement,
                                         [](const host::EditContentsSource&) -> base::Result<bool> { return true; });
  switch (outcome.status) {
    case host::ReplaceStatus::kNotFound:
      return base::Fail("TargetContent not found");
    case host::ReplaceStatus::kMultiple:
      return base::Fail("TargetContent found multiple times (not unique)");
    case host::ReplaceStatus::kFailed:
      if (outcome.failed_at == host::ReplaceStep::kRead) return base::Fail(base::Error::Wrap("read failed", *outcome.error));
      return base::Fail(*outcome.error);
    case host::ReplaceStatus::kLeft:
    case host::ReplaceStatus::kWritten:
      break;
  }
  return base::Ok();
}

base::Result<std::string> NativeExecutor::BatchEdit(const base::Context& ctx, const base::RawJson& args,
                                                    const PreparedCall* call) {
  base::Json list;
  if (auto st = DecodeArgs(args, {{"edits", &list}}); !st) return base::Fail(InvalidArguments(st.error()));
  if (!list.is_null() && !list.is_array()) {
    return base::Fail(InvalidArguments(base::Error("edits must be a list")));
  }
  if (list.is_null() || list.empty()) return std::string("No edits provided");
  std::vector<Edit> edits;
  edits.reserve(list.size());
  for (const auto& item : list) {
    Edit e;
    if (auto st = DecodeArgs(item, {{"path", &e.path},
                                    {"type", &e.type},
                                    {"content", &e.content},
                                    {"target_content", &e.target},
                                    {"replacement_content", &e.replacement}});
        !st) {
      return base::Fail(InvalidArguments(st.error()));
    }
    edits.push_back(std::move(e));
  }
  // Every edit is judged before anything is asked or changed.
  for (auto& e : edits) {
    if (e.path.empty()) return base::Fail("missing path in edit");
    if (e.type != "write" && e.type != "replace") {
      return base::Fail(base::Errorf("invalid edit type: {} (must be 'write' or 'replace')", e.type));
    }
    auto where = ResolveToolPath(ctx, e.path);
    if (!where) return base::Fail(where.error());
    e.where = std::move(*where);
    auto forms = CheckedForms(e.path, e.where);
    if (auto st = CheckIgnore(Ignore(), forms); !st) {
      return base::Fail(base::Error::Wrap(fmt::format("quorvaneignore error for {}", e.path), st.error()));
    }
    // Judged as a read too: whether a replace finds its target tells what the file holds.
    if (auto st = CheckReadAccess(e.path, e.where); !st) return base::Fail(st.error());
    auto checks = CheckEdit(modes::ModeOf(ctx), deps_.safeguard, forms);
    if (!checks.mode_reason.empty()) {
      return base::Fail(base::Errorf("permission denied for {}: {}", e.path, checks.mode_reason));
    }
    if (checks.safeguard) {
      return base::Fail(base::Error::Wrap(fmt::format("safeguard error for {}", e.path), *checks.safeguard));
    }
  }
  std::string description = fmt::format("Perform batch edit on {} files:\n", edits.size());
  std::vector<std::string> targets;
  for (const auto& e : edits) {
    description += fmt::format("- {} ({})\n", ShownPath(e.where), e.type);
    targets.push_back(e.where.real);
  }
  if (auto st = EnsureBatchConsent(ctx, "batch_edit", targets, description, call); !st) return base::Fail(st.error());
  if (deps_.safeguard && deps_.safeguard->SnapshotsEnabled()) {
    auto hash = deps_.safeguard->CreateCheckpoint(fmt::format("Checkpoint before batch edit of {} files", edits.size()));
    if (!hash) return base::Fail(SnapshotFailure(hash.error()));
  } else {
    for (const auto& e : edits) {
      if (!FileExists(e.where.real)) continue;
      if (auto copy = safeguard::Backup(e.where.real); !copy) {
        return base::Fail(base::Error::Wrap(fmt::format("backup failed for {}", e.path), copy.error()));
      }
    }
  }
  for (const auto& e : edits) {
    if (auto st = LeadsWhereJudged(ctx, e.path, e.where); !st) return base::Fail(st.error());
  }
  for (size_t i = 0; i < edits.size(); ++i) {
    const Edit& e = edits[i];
    auto place = PlaceEdit(Workspace(), e.where);
    if (!place) return base::Fail(base::Error::Wrap(fmt::format("failed edit #{} ({})", i + 1, e.path), place.error()));
    base::Status st = place->Named(e.type == "write" ? deps_.host->WriteFile(place->path, e.content)
                                                     : ApplyReplace(*deps_.host, place->path, e.target, e.replacement));
    if (!st) return base::Fail(base::Error::Wrap(fmt::format("failed edit #{} ({})", i + 1, e.path), st.error()));
  }
  std::vector<std::string> lines;
  for (const auto& e : edits) lines.push_back(fmt::format("✅ {}: {}", e.type, e.path));
  return "Batch edit completed successfully:\n" + base::Join(lines, "\n");
}

base::Result<std::string> NativeExecutor::CodebaseSearch(const base::Context& ctx, const base::RawJson& args) {
  if (!deps_.indexer) return base::Fail("code indexing is not enabled or indexer not initialized");
  std::string query;
  int limit = 0;
  if (auto st = DecodeArgs(args, {{"query", &query}, {"limit", &limit}}); !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  if (limit <= 0) limit = 5;
  auto hits = deps_.indexer->Search(ctx, query, limit);
  if (!hits) return base::Fail(base::Error::Wrap("search failed", hits.error()));
  if (hits->empty()) return std::string("No relevant code sections found.");
  std::string out = fmt::format("Semantic search results for '{}':\n\n", query);
  bool shown = false;
  for (const auto& h : *hits) {
    // Only what read_file would read unasked; a passage of another file is not named.
    if (!ReadableUnasked(Workspace(), *read_rules_, h.FilePath)) continue;
    shown = true;
    out += fmt::format("--- {} (Lines {}-{}, Score: {:.2f}) ---\n", h.FilePath, h.StartLine, h.EndLine, h.Score);
    out += h.Content;
    out += "\n\n";
  }
  if (!shown) return std::string("No relevant code sections found.");
  return out;
}

base::Result<std::string> NativeExecutor::SwitchMode(const base::Context& ctx, const base::RawJson& args) {
  std::string mode;
  if (auto st = DecodeArgs(args, {{"mode", &mode}}); !st) return base::Fail(InvalidArguments(st.error()));
  // The mode of the run that asks: another session's run keeps its own.
  auto run_mode = modes::ActiveModeOf(ctx);
  if (!run_mode) return base::Fail("modes are not available");
  if (auto st = run_mode->Set(mode); !st) return base::Fail(st.error());
  modes::Mode active = run_mode->Get();
  return fmt::format("Successfully switched to {} mode. Current role: {}", active.Name, active.RoleDefinition);
}

base::Result<std::string> NativeExecutor::CreateCheckpoint(const base::Context& /*ctx*/, const base::RawJson& args) {
  if (!deps_.safeguard) return base::Fail("safeguard not initialized");
  std::string message;
  if (auto st = DecodeArgs(args, {{"message", &message}}); !st) return base::Fail(InvalidArguments(st.error()));
  auto hash = deps_.safeguard->CreateCheckpoint(message);
  if (!hash) return base::Fail(base::Error::Wrap("checkpoint failed", hash.error()));
  return fmt::format("Checkpoint created. Hash: {}", *hash);
}

base::Result<std::string> NativeExecutor::RestoreCheckpoint(const base::Context& /*ctx*/, const base::RawJson& args) {
  if (!deps_.safeguard) return base::Fail("safeguard not initialized");
  std::string hash;
  if (auto st = DecodeArgs(args, {{"hash", &hash}}); !st) return base::Fail(InvalidArguments(st.error()));
  if (auto st = deps_.safeguard->RestoreCheckpoint(hash); !st) {
    return base::Fail(base::Error::Wrap("restore failed", st.error()));
  }
  return fmt::format("Successfully restored to checkpoint {}", hash);
}

}  // namespace quorvane::tools
