// One replacement in a file on the local disk: matches found across the reads of the
// first pass, the contents offered to the gate, and a file that changes between the
// passes, which is left as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/files.hpp"
#include "host/host.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

// Reads through the standard library, not through the code under test. Binary mode keeps the bytes
// as they are, and a file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists files whose name contains ".tmp-", directly in the folder and not below it, so a test can
// show that a replacement left no temporary file behind.
std::vector<std::string> TempLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// Turns a status into a word, so that a failed comparison prints "multiple" and not a bare number.
// The words are compared as strings, hence EXPECT_STREQ.
const char* Name(ReplaceStatus s) {
  switch (s) {
    case ReplaceStatus::kNotFound: return "not found";
    case ReplaceStatus::kMultiple: return "multiple";
    case ReplaceStatus::kLeft: return "left";
    case ReplaceStatus::kWritten: return "written";
    case ReplaceStatus::kFailed: return "failed";
  }
  return "?";
}

// A host that keeps one file in memory and has nothing else: it replaces with the
// interface's default, which reads and writes the file whole.
class MemoryHost : public Host {
 public:
  // The content is the whole state of this host: reads return it for any path and writes replace
  // it, so a test can look at the result without a disk.
  explicit MemoryHost(std::string content) : content_(std::move(content)) {}
  const std::string& content() const { return content_; }

  base::Result<std::string> AskUser(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail("no user");
  }
  base::Result<int> AskUserChoice(const base::Context&, const std::string&, const std::string&,
                                  const std::vector<std::string>&) override {
    return base::Fail("no user");
  }
  base::Result<CommandResult> ExecuteCommand(const base::Context&, const std::string&, const CommandRun&) override {
    return base::Fail("no commands");
  }
  std::string GetCWD() override { return "/"; }
  std::optional<CommandStatus> GetCommandStatus(const std::string&) override { return std::nullopt; }
  base::Result<std::vector<FileInfo>> ListDir(const std::string&) override { return std::vector<FileInfo>{}; }
  base::Result<std::string> ReadFile(const std::string&) override { return content_; }
  void SendMessage(const protocol::RPCMessage&) override {}
  base::Result<base::RawJson> SendRequest(const base::Context&, const std::string&, const base::Json&) override {
    return base::Fail("no client");
  }
  void ShowMessage(const std::string&, const std::string&) override {}
  std::optional<CommandStatus> StopCommand(const base::Context&, const std::string&, bool) override {
    return std::nullopt;
  }
  base::Status WriteFile(const std::string&, std::string_view data) override {
    content_ = std::string(data);
    return base::Ok();
  }

 private:
  std::string content_;
};

// Every case through the local disk with reads of several sizes (chunk > 0) and
// through the interface's default (chunk 0).
TEST(ReplaceInFile, MatchesAcrossReadsOverlapsAndEnds) {
  quorvane::test::TempDir dir{"qv-replace"};
  // For the refused cases the result equals the content, which proves that nothing was written.
  struct Case {
    std::string content;
    std::string target;
    std::string replacement;
    ReplaceStatus status;
    std::string result;  // the file afterwards
  };
  // "aaa" holds "aa" at 0 and at 1, so overlapping matches count as multiple. In "xyxyz" the
  // search fails at the third character and must start again from that same x to find the match at
  // 2. An empty target fits just the empty file; in a file with content it counts as multiple.
  const std::vector<Case> cases = {
      {"0123456789", "3456", "x", ReplaceStatus::kWritten, "012x789"},
      {"0123456789", "0123", "AB", ReplaceStatus::kWritten, "AB456789"},
      {"0123456789", "789", "", ReplaceStatus::kWritten, "0123456"},
      {"0123456789", "0123456789", "all", ReplaceStatus::kWritten, "all"},
      {"0123456789", "9", "nine\n", ReplaceStatus::kWritten, "012345678nine\n"},
      {"0123456789", "35", "x", ReplaceStatus::kNotFound, "0123456789"},
      {"0123456789", "89a", "x", ReplaceStatus::kNotFound, "0123456789"},
      {"0123456789", "01234567890", "x", ReplaceStatus::kNotFound, "0123456789"},
      {"aaa", "aa", "b", ReplaceStatus::kMultiple, "aaa"},
      {"abcabc", "abc", "x", ReplaceStatus::kMultiple, "abcabc"},
      {"ab-------------------------ab", "ab", "x", ReplaceStatus::kMultiple, "ab-------------------------ab"},
      {"xyxyz", "xyz", "Q", ReplaceStatus::kWritten, "xyQ"},
      {"", "x", "y", ReplaceStatus::kNotFound, ""},
      {"", "", "new", ReplaceStatus::kWritten, "new"},
      {"a", "", "new", ReplaceStatus::kMultiple, "a"},
  };
  // Small reads put matches across their borders. With 4 bytes "0123456789" arrives as "0123",
  // "4567", "89", so "3456" starts with the last byte of the first read. The largest size takes
  // each file in one read.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{7}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", '" << c.content << "' / '" << c.target << "'");
      // Written anew for each case, since an earlier one may have changed the file.
      const fs::path file = dir.Write("f.txt", c.content);
      MemoryHost memory(c.content);
      // Counts the gate calls: one when there is exactly one match, none when the target is
      // missing or ambiguous.
      int asked = 0;
      const ReplaceGate gate = [&](const EditContentsSource& contents) -> base::Result<bool> {
        ++asked;
        // The gate gets a function and not the texts, so the contents are handed over when it
        // calls. It must see the file before and after the edit while nothing is written yet.
        auto got = contents();
        EXPECT_TRUE(got.has_value());
        // A failed EXPECT does not stop the test, so the result is tested again before it is
        // dereferenced.
        if (got) {
          EXPECT_EQ(got->original, c.content);
          EXPECT_EQ(got->updated, c.result);
        }
        return true;
      };
      auto out = chunk == 0 ? memory.ReplaceInFile("f.txt", c.target, c.replacement, gate)
                            : detail::ReplaceInPlainFile(file.string(), c.target, c.replacement, gate, chunk);
      EXPECT_STREQ(Name(out.status), Name(c.status)) << (out.error ? out.error->message() : "");
      EXPECT_EQ(asked, c.status == ReplaceStatus::kWritten ? 1 : 0);
      EXPECT_EQ(chunk == 0 ? memory.content() : Slurp(file), c.result);
    }
  }
  EXPECT_TRUE(TempLeftovers(dir.path()).empty());
}

TEST(ReplaceInFile, TheGateDecidesAndReadErrorsReadAsThoseOfAPlainRead) {
  quorvane::test::TempDir dir{"qv-replace-gate"};
  const fs::path file = dir.Write("f.txt", "one two three");
  // A gate that answers false ends the edit as "left", which is a decision and not a failure. A
  // gate that returns an error, as below, makes it "failed" at the gate step, with the gate's own
  // message passed on unchanged.
  auto left = ReplaceInPlainFile(file.string(), "two", "2", [](const EditContentsSource&) -> base::Result<bool> {
    return false;
  });
  EXPECT_EQ(left.status, ReplaceStatus::kLeft);
  auto refused = ReplaceInPlainFile(file.string(), "two", "2", [](const EditContentsSource&) -> base::Result<bool> {
    return base::Fail("action was rejected by user");
  });
  EXPECT_EQ(refused.status, ReplaceStatus::kFailed);
  EXPECT_EQ(refused.failed_at, ReplaceStep::kGate);
  EXPECT_EQ(refused.error->message(), "action was rejected by user");
  // Checked once for both answers: neither may have touched the file.
  EXPECT_EQ(Slurp(file), "one two three");

  // A path that does not exist and a path that is a folder. Both must fail in the first pass,
  // before the gate is asked.
  for (const fs::path& bad : {dir.path() / "missing.txt", dir.path()}) {
    SCOPED_TRACE(bad.string());
    auto out = ReplaceInPlainFile(bad.string(), "x", "y", [](const EditContentsSource&) -> base::Result<bool> {
      ADD_FAILURE() << "the gate was asked";
      return true;
    });
    // The expected error comes from a plain read of the same path, so the test does not depend on
    // the system's wording.
    auto plain = platform::ReadFile(bad);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(out.status, ReplaceStatus::kFailed);
    EXPECT_EQ(out.failed_at, ReplaceStep::kRead);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), plain.error().message());
    EXPECT_EQ(out.error->IsNotFound(), plain.error().IsNotFound());
  }
}

// What is no plain file of the folder (a FIFO, a link) is not read: the edit fails at
// once, never waiting on a pipe, and leaves what the link leads to as it was.
TEST(ReplaceInFile, APipeOrALinkInTheFilesPlaceIsNotRead) {
  quorvane::test::TempDir dir{"qv-replace-kinds"};
  const fs::path fifo = dir.path() / "pipe.txt";
  // No process ever opens this pipe for writing, so a plain blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path target = dir.Write("target.txt", "one two");
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(target, link);
  // The link leads to a file that does contain "two", so following it would find a match and reach
  // the gate.
  for (const fs::path& p : {fifo, link}) {
    SCOPED_TRACE(p.filename().string());
    auto out = ReplaceInPlainFile(p.string(), "two", "2", [](const EditContentsSource&) -> base::Result<bool> {
      ADD_FAILURE() << "the gate was asked";
      return true;
    });
    EXPECT_EQ(out.status, ReplaceStatus::kFailed);
    EXPECT_EQ(out.failed_at, ReplaceStep::kRead);
  }
  EXPECT_EQ(Slurp(target), "one two");
}

// Whatever happens to the file between the passes (the gate runs there), the write
// fails, the file keeps what the other writer left, and no temporary file stays.
TEST(ReplaceInFile, AFileChangedBetweenThePassesIsLeftAsItIs) {
  quorvane::test::TempDir dir{"qv-replace-race"};
  const std::string original = "head TARGET tail\n";
  struct Case {
    std::string name;
    // Plays the other writer. It is called inside the gate, after the first pass found its match
    // and before the new file is written.
    std::function<void(const fs::path&)> change;
    std::string after;  // the file as the other writer left it
  };
  // Puts the old modification time back, so that only the bytes tell.
  auto keep_time = [](const fs::path& p, const std::function<void()>& write) {
    // The times are taken before the write and set again after it, because the write itself moves
    // them.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    write();
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Each entry changes something different: the size, the bytes at equal size and time, or the
  // file behind the name. Cutting to 8 bytes leaves "head TAR", which ends inside the target.
  const std::vector<Case> cases = {
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more\n"; },
       original + "more\n"},
      {"cut", [](const fs::path& p) { fs::resize_file(p, 8); }, original.substr(0, 8)},
      {"same size, target rewritten, old time",
       [&](const fs::path& p) {
         keep_time(p, [&] {
           // Opening for both input and output keeps the existing bytes. Position 5 is the T of
           // TARGET, and the new word has the same 6 letters, so the size stays the same.
           std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(5);
           f << "target";
         });
       },
       "head target tail\n"},
      {"replaced by another file",
       [&](const fs::path& p) {
         // The new file has the same bytes, so comparing contents alone would miss the swap. It is
         // made in the same folder because rename does not work across file systems.
         fs::path other = p.parent_path() / "other.txt";
         std::ofstream(other, std::ios::binary) << original;
         fs::rename(other, p);
       },
       original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.Write("f.txt", original);
    // Reads of 4 bytes spread TARGET, at bytes 5 to 10, over two of them. The gate agrees after
    // making its change, so any refusal comes from the write step.
    auto out = detail::ReplaceInPlainFile(
        file.string(), "TARGET", "NEW",
        [&](const EditContentsSource&) -> base::Result<bool> {
          c.change(file);
          return true;
        },
        4);
    EXPECT_EQ(out.status, ReplaceStatus::kFailed);
    EXPECT_EQ(out.failed_at, ReplaceStep::kWrite);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), "write " + file.string() + ": file changed while it was being edited");
    // The other writer's version must survive whole, with neither the replacement nor the old text
    // put over it.
    EXPECT_EQ(Slurp(file), c.after);
    EXPECT_TRUE(TempLeftovers(dir.path()).empty());
  }
}

}  // namespace
}  // namespace quorvane::host
