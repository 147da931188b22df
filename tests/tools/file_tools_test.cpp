// The file tools over a real workspace: path resolution with links, texts, the
// read-before-edit rule, batches, artifacts, checkpoints and atomic writes.
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "host/files.hpp"
#include "host/native_host.hpp"
#include "protocol/context_values.hpp"
#include "tools/peers.hpp"

namespace quorvane::tools::test {
namespace {

namespace fs = std::filesystem;

// The session id matters to the artifact tests, which find their files in a folder named after it.
base::Context Session(const std::string& id = "s-1") { return protocol::WithSessionID(base::Context::Background(), id); }

// Reads in binary mode, so line breaks are compared exactly as stored. A file that cannot be
// opened yields an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A shadow repository that keeps the messages it was asked to commit.
class RecordingRepo : public safeguard::ShadowRepository {
 public:
  // The manager takes ownership of the repository, so the log is shared to let the test read it
  // afterwards.
  explicit RecordingRepo(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  base::Status Init() override { return base::Ok(); }
  base::Result<std::string> Commit(std::string_view message) override {
    log_->emplace_back(message);
    // The hash is the number of commits so far, counted after the new one was added: the first is
    // hash-1.
    return "hash-" + std::to_string(log_->size());
  }
  // Accepts any hash and touches no file, so tests can check only what the tool reports about a
  // restore.
  base::Status Restore(std::string_view) override { return base::Ok(); }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

// Plays both the provider and the tracker it hands out, so a test controls the whole read history
// through one list.
class Tracker : public FileReadTracker, public SessionProvider {
 public:
  bool HasRead(const std::string& path) const override {
    for (const auto& r : reads) {
      // Paths are compared as plain text, with no normalizing. An edit of a.txt after a read of
      // "./a.txt" is therefore accepted only if the executor asks about more than the spelling it
      // was given.
      if (r == path) return true;
    }
    return false;
  }
  std::shared_ptr<const FileReadTracker> GetFileTracker(const std::string&) override {
    // The deleter does nothing because the test owns the object, usually on its stack. The pointer
    // keeps nothing alive, so it must not be used after the Tracker is gone.
    return std::shared_ptr<const FileReadTracker>(std::shared_ptr<Tracker>(this, [](Tracker*) {}));
  }
  std::vector<std::string> reads;
};

// A workspace with an ignore file, auto-approved edits (so nothing waits on the
// editor) and, unless told otherwise, a safeguard manager whose commits are recorded.
struct Files {
  // The editor's root defaults to the workspace path, which works because ws is declared above
  // editor. The other members also have their values before the body runs.
  explicit Files(bool guarded = true, std::string root = "") : editor(root.empty() ? ws.path().string() : root) {
    ws.Write(".quorvaneignore", ".env\n");
    ws.Write(".env", "SECRET=1\n");
    ws.Write("a.txt", "alpha\n");
    // The external flag is what lets edits through links to the elsewhere folder pass without a
    // question.
    flags->Update([](config::AutoApprovalSettings& s) {
      s.enabled = true;
      s.edit_files = true;
      s.edit_files_external = true;
    });
    ExecutorDeps deps;
    deps.host = editor.host();
    if (guarded) {
      auto store = safeguard::NewPermissionStoreAt(home.ProductDir());
      // Throws because a fatal gtest assertion cannot be used in a constructor.
      if (!store) throw std::runtime_error(store.error().message());
      guard = std::make_shared<safeguard::Manager>(ws.path(), std::make_unique<RecordingRepo>(commits),
                                                   std::move(*store));
      // The manager shares this holder with the test, so a later flags->Update changes its
      // behaviour at once. The flags go only to the manager: without a guard they have no effect,
      // and edits ask the editor.
      guard->SetAutoApproval(flags);
      deps.safeguard = guard;
    }
    exec = NewNativeExecutor(std::move(deps));
  }
  base::Result<std::string> Run(const std::string& tool, const base::Json& args,
                                const base::Context& ctx = Session()) {
    // The arguments are dumped to text, so a call takes the same route as one from a model,
    // decoding included.
    return exec->Execute(ctx, tool, base::RawJson{base::json::Dump(args)});
  }

  quorvane::test::TempHome home;
  quorvane::test::TempWorkspace ws;
  // A folder outside the workspace, used as the target of links that lead out of it.
  quorvane::test::TempDir elsewhere{"qv-files-elsewhere"};
  Editor editor;
  std::shared_ptr<config::AutoApprovalHolder> flags = config::NewAutoApprovalHolder();
  std::shared_ptr<std::vector<std::string>> commits = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<safeguard::Manager> guard;
  std::unique_ptr<NativeExecutor> exec;
};

// Success is wrapped in "<ok: ...>", so it cannot be mistaken for an error text, and a call that
// wrongly succeeds shows its result in the failure message.
std::string ErrorOf(const base::Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

TEST(FilePaths, EverySpellingOfAnIgnoredFileIsRefusedAndLinksLeadToTheirTargets) {
  Files f;
  f.elsewhere.Write("notes.txt", "far away\n");
  // The link's own name is not in the ignore file. It has to be refused for where it leads.
  fs::create_symlink(f.ws.path() / ".env", f.ws.path() / "envlink");
  fs::create_symlink(f.ws.path() / "a.txt", f.ws.path() / "alias.txt");
  fs::create_symlink(f.elsewhere.path(), f.ws.path() / "out");
  // The folder must exist for "sub/../.env" to be a real path on disk and not just one that looks
  // right as text.
  fs::create_directory(f.ws.path() / "sub");
  struct Case {
    std::string path;
    std::string want;  // the content read, or the start of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {".env", "quorvaneignore: ", false},
      {"./.env", "quorvaneignore: ", false},
      {"sub/../.env", "quorvaneignore: ", false},
      {(f.ws.path() / ".env").string(), "quorvaneignore: ", false},
      {"envlink", "quorvaneignore: ", false},
      {"alias.txt", "alpha\n", true},
      {"./a.txt", "alpha\n", true},
      {"out/notes.txt", "far away\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = f.Run("read_file", {{"path", c.path}});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      // A search from the end limited to position 0 is a test for a prefix; the rest of the
      // message is left open.
      EXPECT_EQ(ErrorOf(r).rfind(c.want, 0), 0u) << ErrorOf(r);
    }
    if (!c.ok) {
      // With overwrite set, the refusal cannot come from the rule about existing files, so it must
      // come from the ignore rule.
      auto w = f.Run("write_file", {{"path", c.path}, {"content", "changed\n"}, {"overwrite", true}});
      EXPECT_EQ(ErrorOf(w).rfind(c.want, 0), 0u) << ErrorOf(w);
      auto rep = f.Run("replace_file_content", {{"path", c.path}, {"TargetContent", "SECRET"}, {"ReplacementContent", "x"}});
      EXPECT_EQ(ErrorOf(rep).rfind(c.want, 0), 0u) << ErrorOf(rep);
    }
  }
  // After five refused spellings with two attempted edits each, the ignored file still has its
  // first contents.
  EXPECT_EQ(Slurp(f.ws.path() / ".env"), "SECRET=1\n");
  for (std::string p : {"alias.txt", "out/notes.txt"}) {
    // The same two links that could be read can be written, the second one through a linked folder
    // outside the workspace.
    auto w = f.Run("write_file", {{"path", p}, {"content", "changed\n"}, {"overwrite", true}});
    ASSERT_TRUE(w) << p << ": " << w.error().message();
  }
  // Writing through a link replaces the target and keeps the link.
  ASSERT_TRUE(fs::is_symlink(f.ws.path() / "alias.txt"));
  EXPECT_EQ(Slurp(f.ws.path() / "a.txt"), "changed\n");
  EXPECT_EQ(Slurp(f.elsewhere.path() / "notes.txt"), "changed\n");
}

TEST(FilePaths, AWorkspaceOpenedThroughALinkStillRefusesEverySpelling) {
  Files f;
  quorvane::test::TempDir links{"qv-files-links"};
  fs::create_symlink(f.ws.path(), links.path() / "ws");
  ExecutorDeps deps;
  // The host's root is the link, while the files really live under f.ws. An absolute path may use
  // either prefix, and both must be matched against the same ignore rules.
  deps.host = host::NewNativeHost((links.path() / "ws").string());
  auto exec = NewNativeExecutor(std::move(deps));
  for (std::string p : {(f.ws.path() / ".env").string(), (links.path() / "ws/.env").string(), std::string("./.env")}) {
    SCOPED_TRACE(p);
    auto r = exec->Execute(Session(), "read_file", base::RawJson{base::json::Dump(base::Json{{"path", p}})});
    EXPECT_EQ(ErrorOf(r).rfind("quorvaneignore: ", 0), 0u) << ErrorOf(r);
  }
  // An ordinary file still reads well, so the refusals above are not just a root that cannot be
  // resolved.
  auto ok = exec->Execute(Session(), "read_file", base::RawJson{R"({"path":"a.txt"})"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "alpha\n");
}

TEST(FileTexts, RefusalsChangeNothing) {
  Files f;
  // "aa" occurs in "aaa" at offsets 0 and 1. The two overlap, so a count that skips past each
  // match would find one and edit a target that is in fact ambiguous.
  f.ws.Write("aaa.txt", "aaa");
  f.ws.Write("twice.txt", "x-y x-y");
  struct Case {
    std::string tool;
    base::Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"write_file", {{"path", "a.txt"}, {"content", "new"}},
       "ERROR: File exists. STOP. Do not try to write this file again. Use replace_file_content OR skip this step."},
      {"write_file", {{"content", "new"}}, "path is required"},
      {"write_file", {{"path", ""}, {"content", "new"}, {"overwrite", true}}, "path is required"},
      {"replace_file_content", {{"TargetContent", "a"}}, "Path or TargetFile is required"},
      {"replace_file_content", {{"path", "a.txt"}, {"TargetContent", ""}}, "TargetContent cannot be empty"},
      {"replace_file_content", {{"path", "a.txt"}, {"TargetContent", "beta"}},
       "TargetContent not found in file. Please ensure exact match including whitespace."},
      {"replace_file_content", {{"path", "aaa.txt"}, {"TargetContent", "aa"}},
       "TargetContent found multiple times. Please provide more context to make it unique."},
      {"replace_file_content", {{"TargetFile", "twice.txt"}, {"targetContent", "x-y"}},
       "TargetContent found multiple times. Please provide more context to make it unique."},
      {"batch_edit", {{"edits", {{{"path", "aaa.txt"}, {"type", "replace"}, {"target_content", "aa"}}}}},
       "failed edit #1 (aaa.txt): TargetContent found multiple times (not unique)"},
      {"replace_file_content", {{"path", "a.txt"}, {"TargetContent", 5}}, "invalid arguments: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + base::json::Dump(c.args));
    auto r = f.Run(c.tool, c.args);
    // Only the start is compared, because some messages go on with details: "path is required" is
    // followed by advice, and "invalid arguments: " by the decoder's text.
    EXPECT_EQ(ErrorOf(r).substr(0, c.error.size()), c.error);
  }
  EXPECT_EQ(Slurp(f.ws.path() / "a.txt"), "alpha\n");
  EXPECT_EQ(Slurp(f.ws.path() / "aaa.txt"), "aaa");
  EXPECT_EQ(Slurp(f.ws.path() / "twice.txt"), "x-y x-y");
  // Only the batch got as far as its checkpoint; no single-file refusal took one.
  EXPECT_EQ(*f.commits, std::vector<std::string>{"Checkpoint before batch edit of 1 files"});
}

TEST(FileEdits, WriteReplaceAndTheirCheckpoints) {
  Files f;
  // The folder a new file needs is made.
  auto w = f.Run("write_file", {{"path", "dir/new.txt"}, {"content", "one\ntwo\n"}});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, "File written successfully");
  // The same tool is called with TargetFile and lower-case key spellings here, and with path and
  // TargetContent further down; both forms are accepted.
  auto r = f.Run("replace_file_content",
                 {{"TargetFile", "dir/new.txt"}, {"targetContent", "two"}, {"replacementContent", "2"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "File updated successfully");
  EXPECT_EQ(Slurp(f.ws.path() / "dir/new.txt"), "one\n2\n");
  // Leaving out the replacement means deleting the target: "one\n2\n" becomes "2\n".
  auto del = f.Run("replace_file_content", {{"path", "dir/new.txt"}, {"TargetContent", "one\n"}});
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(Slurp(f.ws.path() / "dir/new.txt"), "2\n");
  // Each successful edit takes its own checkpoint, named with the path as the caller wrote it and
  // not the resolved one.
  EXPECT_EQ(*f.commits, (std::vector<std::string>{
                            "Checkpoint before writing to dir/new.txt",
                            "Checkpoint before replace_file_content in dir/new.txt",
                            "Checkpoint before replace_file_content in dir/new.txt",
                        }));
}

TEST(FileEdits, ReadBeforeEditAcceptsAnySpellingOfTheSameFile) {
  Files f;
  Tracker t;
  // The provider lives on this test's stack, so it is passed without ownership.
  f.exec->SetSessionProvider(std::shared_ptr<SessionProvider>(std::shared_ptr<Tracker>(&t, [](Tracker*) {})));
  auto refused = f.Run("replace_file_content", {{"path", "a.txt"}, {"TargetContent", "alpha"}, {"ReplacementContent", "b"}});
  EXPECT_EQ(ErrorOf(refused),
            "SAFETY VIOLATION: You are attempting to edit 'a.txt' without reading it first in this session. This is "
            "forbidden to prevent hallucinations. Please use 'read_file' to examine the content before editing.");
  // The recorded spelling differs from the one edited below on purpose; both lead to the same
  // file.
  t.reads.push_back("./a.txt");
  auto ok = f.Run("replace_file_content", {{"path", "a.txt"}, {"TargetContent", "alpha"}, {"ReplacementContent", "b"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Slurp(f.ws.path() / "a.txt"), "b\n");
  // The tracker was declared after f and is destroyed before it, so the executor must let go of
  // the pointer first.
  f.exec->SetSessionProvider(nullptr);
}

// Shown to the editor, a replacement carries the file's exact old and new contents;
// the tool writes only what the editor did not write itself, and not over a file that
// changed while the editor was deciding.
TEST(FileEdits, ReviewedReplacementsCarryTheWholeContents) {
  Files f;
  // With auto-approval off the replacement is proposed to the editor, which is the step under
  // test.
  f.flags->Update([](config::AutoApprovalSettings& s) { s.enabled = false; });
  const std::string old = "line one\nline two\nline three\n";
  struct Case {
    std::string name;
    std::string reply;
    std::string touch;  // written to the file while the editor decides, when set
    std::string result;
    // Empty means success. A "{}" stands for the file's resolved path, which is known only once
    // the file exists.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"written by the tool", R"({"decision":"accepted","applied":false})", "", "line one\nline 2\nline three\n", ""},
      {"applied by the editor", R"({"decision":"accepted","applied":true})", "", old, ""},
      {"refused", R"({"decision":"rejected","reason":"no"})", "", old, "action was not applied: no"},
      {"changed meanwhile", R"({"decision":"accepted","applied":false})", "line one\nline two\nline three\nmine\n",
       "line one\nline two\nline three\nmine\n", "write file failed: write {}: file changed while it was being edited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = f.ws.Write("r.txt", old);
    // Installed anew for each case, because it refers to the case and the file of this turn of the
    // loop.
    f.editor.SetAnswer([&](const base::Json& m) -> std::optional<std::string> {
      if (m.value("type", "") != "propose_edit") return std::nullopt;
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the reply lets the tool go on.
      if (!c.touch.empty()) std::ofstream(file, std::ios::binary | std::ios::trunc) << c.touch;
      return c.reply;
    });
    // The editor keeps its messages across cases, so the count is taken first and must grow by
    // exactly one.
    size_t before = f.editor.Sent("propose_edit").size();
    auto r = f.Run("replace_file_content", {{"path", "r.txt"}, {"TargetContent", "two"}, {"ReplacementContent", "2"}});
    std::string error = c.error;
    if (auto brace = error.find("{}"); brace != std::string::npos) error.replace(brace, 2, fs::canonical(file).string());
    EXPECT_EQ(ErrorOf(r), error.empty() ? "<ok: File updated successfully>" : error);
    EXPECT_EQ(Slurp(file), c.result);
    auto sent = f.editor.Sent("propose_edit");
    ASSERT_EQ(sent.size(), before + 1);
    // The proposal shows the contents as they were before any change made during the decision, and
    // the whole file, not just the replaced word.
    EXPECT_EQ(sent.back()["payload"]["original_content"], old);
    EXPECT_EQ(sent.back()["payload"]["new_content"], "line one\nline 2\nline three\n");
  }
}

// A file swapped for a link to a file outside while its question is open is not
// written through the link, by any of the edit tools; unswapped, the same edit is made.
TEST(FileEdits, AFileSwappedForALinkWhileItsQuestionIsOpenIsNotWritten) {
  struct Case {
    std::string tool;
    base::Json args;
  };
  const std::vector<Case> cases = {
      {"write_file", {{"path", "r.txt"}, {"content", "NEW\n"}, {"overwrite", true}}},
      {"replace_file_content", {{"path", "r.txt"}, {"TargetContent", "old"}, {"ReplacementContent", "NEW"}}},
      {"batch_edit", {{"edits", {{{"path", "r.txt"}, {"type", "write"}, {"content", "NEW\n"}}}}}},
  };
  for (const auto& c : cases) {
    // The unswapped run is the control: it shows that the same arguments and answers do lead to a
    // write.
    for (const bool swap : {true, false}) {
      SCOPED_TRACE(c.tool + (swap ? " swapped" : " as shown"));
      Files f;
      f.flags->Update([](config::AutoApprovalSettings& s) { s.enabled = false; });
      const fs::path file = f.ws.Write("r.txt", "old\n");
      const fs::path outside = f.home.path() / "rc";
      // The outside file has the same bytes as the original. Comparing contents would not notice
      // the swap, so the tool has to notice that the path leads elsewhere.
      std::ofstream(outside) << "old\n";
      f.editor.SetAnswer([&](const base::Json& m) -> std::optional<std::string> {
        const std::string type = m.value("type", "");
        if (type != "propose_edit" && type != "ask_user") return std::nullopt;
        // symlink_status looks at the link itself. After the swap the name is no longer a regular
        // file, so a second question does not try to swap again.
        if (swap && fs::is_regular_file(fs::symlink_status(file))) {
          fs::remove(file);
          fs::create_symlink(outside, file);
        }
        // The two kinds of question expect different answers: a JSON string for ask_user, a
        // decision object for propose_edit. Saying "applied": false leaves the write to the tool.
        return type == "ask_user" ? std::string(R"("yes")") : std::string(R"({"decision":"accepted","applied":false})");
      });
      auto r = f.Run(c.tool, c.args);
      EXPECT_EQ(Slurp(outside), "old\n");
      if (swap) {
        EXPECT_NE(ErrorOf(r).find("r.txt no longer leads to the file that was approved"), std::string::npos)
            << ErrorOf(r);
      } else {
        EXPECT_TRUE(r) << ErrorOf(r);
        EXPECT_EQ(Slurp(file), "NEW\n");
      }
    }
  }
}

TEST(BatchEdit, ValidatesFirstStopsAtTheFirstFailureAndCommitsOnce) {
  Files f;
  f.ws.Write("b.txt", "bravo\n");
  // A bad type anywhere: nothing asked, nothing written, no checkpoint.
  f.flags->Update([](config::AutoApprovalSettings& s) { s.enabled = false; });
  // The first edit is valid and the second is not. The types of the whole list are checked before
  // anything else happens, so a.txt is not touched and no question is sent.
  auto bad = f.Run("batch_edit", {{"edits",
                                   {{{"path", "a.txt"}, {"type", "write"}, {"content", "x"}},
                                    {{"path", "b.txt"}, {"type", "delete"}}}}});
  EXPECT_EQ(ErrorOf(bad), "invalid edit type: delete (must be 'write' or 'replace')");
  EXPECT_EQ(f.editor.Questions(), 0u);
  f.flags->Update([](config::AutoApprovalSettings& s) { s.enabled = true; });

  // Ignored paths are also checked for the whole list in advance: the second entry stops the batch
  // before the checkpoint, as the empty log shows.
  auto ignored = f.Run("batch_edit", {{"edits", {{{"path", "a.txt"}, {"type", "write"}}, {{"path", "./.env"}, {"type", "write"}}}}});
  EXPECT_EQ(ErrorOf(ignored).rfind("quorvaneignore error for ./.env: ", 0), 0u) << ErrorOf(ignored);
  EXPECT_TRUE(f.commits->empty());

  // The three edits succeed, fail and are not reached, in that order.
  auto partial = f.Run("batch_edit", {{"edits",
                                       {{{"path", "a.txt"}, {"type", "replace"}, {"target_content", "alpha"},
                                         {"replacement_content", "ALPHA"}},
                                        {{"path", "b.txt"}, {"type", "replace"}, {"target_content", "charlie"}},
                                        {{"path", "c.txt"}, {"type", "write"}, {"content", "c"}}}}});
  EXPECT_EQ(ErrorOf(partial), "failed edit #2 (b.txt): TargetContent not found");
  // There is no rollback: an edit made before the failure stays. Going back is what the checkpoint
  // taken at the start is for.
  EXPECT_EQ(Slurp(f.ws.path() / "a.txt"), "ALPHA\n");
  EXPECT_FALSE(fs::exists(f.ws.path() / "c.txt"));

  auto ok = f.Run("batch_edit", {{"edits",
                                  {{{"path", "c.txt"}, {"type", "write"}, {"content", "c"}},
                                   {{"path", "b.txt"}, {"type", "replace"}, {"target_content", "bravo"},
                                    {"replacement_content", ""}}}}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "Batch edit completed successfully:\n✅ write: c.txt\n✅ replace: b.txt");
  // An empty replacement removes just the target, so "bravo\n" keeps its line break.
  EXPECT_EQ(Slurp(f.ws.path() / "b.txt"), "\n");
  // One checkpoint per batch, counting the edits requested and not those made: the failed batch
  // says 3 although it changed one file. The two batches rejected in advance left none.
  EXPECT_EQ(*f.commits, (std::vector<std::string>{"Checkpoint before batch edit of 3 files",
                                                   "Checkpoint before batch edit of 2 files"}));
  // An empty list is a success with a message, not an error.
  EXPECT_EQ(*f.Run("batch_edit", {{"edits", base::Json::array()}}), "No edits provided");
}

// Both replacing tools match a target whatever its line breaks, and the file keeps its
// own; a target that is not there with either spelling is still not found.
TEST(BatchEdit, ReplacesMatchLineBreaksAlikeAndKeepTheFilesOwn) {
  Files f;
  struct Case {
    const char* tool;
    base::Json args;
    std::string after;  // empty: not found
  } cases[] = {
      {"replace_file_content",
       {{"path", "crlf.txt"}, {"TargetContent", "one\ntwo"}, {"ReplacementContent", "1\n2"}},
       "1\r\n2\r\nthree\r\n"},
      {"batch_edit",
       {{"edits", {{{"path", "crlf.txt"}, {"type", "replace"}, {"target_content", "two\nthree\n"},
                    {"replacement_content", "2\n3\n"}}}}},
       "one\r\n2\r\n3\r\n"},
      {"replace_file_content",
       {{"path", "crlf.txt"}, {"TargetContent", "one\ntwo\nfour"}, {"ReplacementContent", "x"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::json::Dump(c.args));
    // Each case starts again from the same bytes, since the one before may have changed them.
    f.ws.Write("crlf.txt", "one\r\ntwo\r\nthree\r\n");
    auto r = f.Run(c.tool, c.args);
    if (c.after.empty()) {
      EXPECT_NE(ErrorOf(r).find("TargetContent not found"), std::string::npos) << ErrorOf(r);
      // A failed match must not rewrite the file, not even to normalize its line breaks.
      EXPECT_EQ(Slurp(f.ws.path() / "crlf.txt"), "one\r\ntwo\r\nthree\r\n");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Slurp(f.ws.path() / "crlf.txt"), c.after);
  }
}

TEST(BatchEdit, WithoutSafeguardExistingFilesAreBackedUp) {
  Files f(false);
  // The auto-approval flags act through the safeguard manager, and this fixture has none, so the
  // editor has to answer the questions.
  f.editor.AnswerText("yes");
  auto ok = f.Run("batch_edit", {{"edits",
                                  {{{"path", "a.txt"}, {"type", "write"}, {"content", "new"}},
                                   {{"path", "fresh.txt"}, {"type", "write"}, {"content", "f"}}}}});
  ASSERT_TRUE(ok) << ok.error().message();
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(f.home.ProductDir() / "history")) {
    copies.push_back(e.path().filename().string());
  }
  // Two files were written but only a.txt existed before; fresh.txt had no old contents to keep.
  ASSERT_EQ(copies.size(), 1u);
  // The copy's name begins with the original name and a dash. What follows is left open here, so
  // the name found in the folder is used to read it.
  EXPECT_EQ(copies[0].rfind("a.txt-", 0), 0u);
  EXPECT_EQ(Slurp(f.home.ProductDir() / "history" / copies[0]), "alpha\n");
}

TEST(Artifacts, OneResolvedPathForTestReadAndWrite) {
  Files f;
  // For an artifact name such as report.md the folder in the path is dropped, and the file goes to
  // the folder of its session.
  auto w = f.Run("write_file", {{"path", "docs/report.md"}, {"content", "v1"}}, Session("s-9"));
  ASSERT_TRUE(w) << w.error().message();
  const fs::path stored = f.ws.path() / ".quorvane/artifacts/s-9/report.md";
  EXPECT_EQ(Slurp(stored), "v1");
  EXPECT_FALSE(fs::exists(f.ws.path() / "docs/report.md"));
  // The existence test must look at the stored file. Looking for docs/report.md in the workspace
  // would find nothing and let v1 be overwritten.
  auto again = f.Run("write_file", {{"path", "docs/report.md"}, {"content", "v2"}}, Session("s-9"));
  EXPECT_EQ(ErrorOf(again).rfind("ERROR: File exists.", 0), 0u);
  // A different folder with the same file name reads the same artifact, because the name and the
  // session alone decide the location.
  auto read = f.Run("read_file", {{"path", "other/report.md"}}, Session("s-9"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "v1");
  // The session id becomes a folder name, so ids with separators or ".." are refused; "../../etc"
  // would otherwise lead out of the artifacts folder.
  for (std::string bad : {"..", "a/b", "../../etc"}) {
    SCOPED_TRACE(bad);
    auto r = f.Run("write_file", {{"path", "plan.md"}, {"content", "x"}}, Session(bad));
    EXPECT_EQ(ErrorOf(r).rfind("invalid session id", 0), 0u) << ErrorOf(r);
  }
  // The .md ending is not what makes an artifact: notes.md is written to the workspace like any
  // other file.
  auto notes = f.Run("write_file", {{"path", "notes.md"}, {"content", "n"}});
  ASSERT_TRUE(notes);
  EXPECT_TRUE(fs::exists(f.ws.path() / "notes.md"));
}

// A child with a file-size limit below the new content: the write fails, the old
// bytes and mode stay, and no temporary file is left beside it.
TEST(AtomicWrites, AFullDiskLeavesTheOldFileWhole) {
  Files f;
  const fs::path file = f.ws.Write("big.txt", std::string(1000, 'o'));
  // Mode 0640, so a replacement that dropped the group's read permission would show up.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  struct Case {
    std::string tool;
    base::Json args;
  };
  const std::vector<Case> cases = {
      {"write_file", {{"path", "big.txt"}, {"content", std::string(10000, 'n')}, {"overwrite", true}}},
      {"replace_file_content", {{"path", "big.txt"}, {"TargetContent", std::string(1000, 'o')},
                                {"ReplacementContent", std::string(10000, 'r')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The limit is set in a child because it applies to the whole process, and a lowered hard
    // limit cannot be raised again without privileges.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // By default this signal kills the process. Ignored, the write fails with an error instead,
      // as it would on a full disk.
      signal(SIGXFSZ, SIG_IGN);
      // The limit of 4096 bytes lies between the old size of 1000 and the new size of 10000: the
      // old file fits, and the new one breaks off partway.
      struct rlimit lim{4096, 4096};
      setrlimit(RLIMIT_FSIZE, &lim);
      alarm(60);  // a child that hangs dies instead of holding up the suite
      auto r = f.Run(c.tool, c.args);
      // _exit skips destructors and exit handlers, which the child must not run on temporary
      // folders that the parent still uses. Code 3 means that the tool returned an error.
      _exit(r ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False when a signal ended the child, for example the alarm, so a crash or a hang is not
    // taken for a proper error.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(Slurp(file), std::string(1000, 'o'));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const auto& e : fs::directory_iterator(f.ws.path())) {
      // Names of temporary files contain ".tmp-"; finding one means that the failed write did not
      // clean up after itself.
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// The two ways a host writes a file on the local disk: whole, or one replacement
// streamed from the old file.
struct PlainWriter {
  std::string name;
  std::function<base::Status(const fs::path&, std::string_view, std::string_view)> write;  // file, old, new
};

// Puts both ways of writing behind one signature, so each rule below is checked on both. The whole
// write ignores the old text, since it replaces everything.
std::vector<PlainWriter> PlainWriters() {
  return {
      {"whole", [](const fs::path& p, std::string_view, std::string_view next) {
         return host::WritePlainFile(p.string(), next);
       }},
      {"replace", [](const fs::path& p, std::string_view old, std::string_view next) -> base::Status {
         // The callback stands for the approval step and always agrees, so any refusal comes from
         // the function itself.
         auto out = host::ReplaceInPlainFile(p.string(), old, next,
                                             [](const host::EditContentsSource&) -> base::Result<bool> { return true; });
         // Every other status counts as a failure, even one that brings no error of its own; the
         // fallback text covers that case.
         if (out.status == host::ReplaceStatus::kWritten) return base::Ok();
         return base::Fail(out.error ? *out.error : base::Error("not replaced"));
       }},
  };
}

// A host writes the file its caller names: an existing file keeps its mode, a link
// standing at the name is never written through (a whole write replaces the link with
// the file, a replacement refuses to read it), and a file the process may not write is
// refused.
TEST(AtomicWrites, HostWritesKeepModeNeverFollowALinkAndRefuseReadOnlyFiles) {
  for (const auto& w : PlainWriters()) {
    SCOPED_TRACE(w.name);
    quorvane::test::TempDir dir{"qv-host-write"};
    const fs::path file = dir.Write("t.sh", "old");
    // Mode 0700 includes the execute bit, which a newly created file does not normally get, so the
    // mode must have been carried over.
    fs::permissions(file, fs::perms::owner_all);
    ASSERT_TRUE(w.write(file, "old", "new"));
    EXPECT_EQ(Slurp(file), "new");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);

    const fs::path target = dir.Write("target.txt", "old");
    const fs::path link = dir.path() / "link.txt";
    fs::create_symlink(target, link);
    auto through = w.write(link, "old", "new");
    // This holds for both writers; the branches below cover what becomes of the link itself.
    EXPECT_EQ(Slurp(target), "old") << "written through the link";
    if (w.name == "whole") {
      ASSERT_TRUE(through) << through.error().message();
      EXPECT_FALSE(fs::is_symlink(link));
      EXPECT_EQ(Slurp(link), "new");
    } else {
      ASSERT_FALSE(through);
      EXPECT_TRUE(fs::is_symlink(link));
    }
    // The superuser is not bound by permission bits, so this refusal can be observed only as an
    // ordinary user.
    if (geteuid() != 0) {
      // Putting a new file in place by renaming needs write permission on the folder only, so the
      // refusal has to come from a check on the file itself.
      fs::permissions(file, fs::perms::owner_read);
      auto refused = w.write(file, "new", "again");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "open " + file.string() + ": permission denied");
      EXPECT_EQ(Slurp(file), "new");
    }
  }
}

// The replaced file keeps its owner and group: all of them as the superuser (set-id
// bits too, which a change of owner clears), a group of the process's own otherwise.
TEST(AtomicWrites, HostWritesKeepTheOwner) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  unsigned mode = 0640;
  if (geteuid() == 0) {
    // The ids need no matching account, since chown works with plain numbers. They differ from the
    // process's own, so a file that was merely created anew would be noticed.
    uid = 4242;
    gid = 4343;
    mode = 04750;
  } else {
    // One extra slot keeps the size above zero: called with size 0, getgroups only counts and
    // fills in nothing.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    // The process's own group is passed over, because a new file would commonly get it anyway and
    // the test would prove nothing.
    auto other = std::find_if(groups.begin(), groups.end(), [](gid_t g) { return g != getegid(); });
    if (other == groups.end()) GTEST_SKIP() << "needs the superuser or a second group";
    gid = *other;
  }
  for (const auto& w : PlainWriters()) {
    SCOPED_TRACE(w.name);
    quorvane::test::TempDir dir{"qv-host-owner"};
    const fs::path file = dir.Write("run.sh", "old");
    // Owner first, then mode: chown can clear the set-id bits, so the other order could lose the
    // 04000 in 04750.
    ASSERT_EQ(chown(file.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    ASSERT_TRUE(w.write(file, "old", "new"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(Slurp(file), "new");
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    // The mask 07777 covers the set-id and sticky bits as well as the nine permission bits.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(CheckpointTools, RefuseWithoutSafeguardBeforeDecoding) {
  Files f(false);
  for (std::string tool : {"create_checkpoint", "restore_checkpoint"}) {
    // The arguments are broken on purpose. If they were decoded first, the error would be about
    // JSON and not about the missing safeguard.
    auto r = f.exec->Execute(Session(), tool, base::RawJson{"{not json"});
    EXPECT_EQ(ErrorOf(r), "safeguard not initialized") << tool;
  }
  Files g;
  auto c = g.Run("create_checkpoint", {{"message", "before refactor"}});
  ASSERT_TRUE(c);
  // The hash comes from RecordingRepo's first commit of a fresh fixture, so the number also shows
  // that nothing was committed before.
  EXPECT_EQ(*c, "Checkpoint created. Hash: hash-1");
  auto r = g.Run("restore_checkpoint", {{"hash", "hash-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Successfully restored to checkpoint hash-1");
}

}  // namespace
}  // namespace quorvane::tools::test
