// The transcriber against stand-ins for ffmpeg and whisper on the search path: small
// shell scripts that record their arguments (and the WAV file's mode while they run)
// and print what a real program prints, or fail, or hang.
#include "whisper/transcriber.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/task_group.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"
#include "support/processes.hpp"

namespace quorvane::whisper {
namespace {

namespace fs = std::filesystem;

// Only the file name counts, and only its last extension is replaced: archive.tar.gz keeps ".tar".
// The audio file's own folder is dropped, so files of the same name from different folders map to
// the same WAV path.
TEST(WhisperNames, WavFileFollowsTheAudioBaseName) {
  const fs::path tmp = "/home/u/.quorvane/tmp";
  struct Case {
    const char* audio;
    const char* wav;
  } cases[] = {
      {"/x/voice.ogg", "voice.wav"},    {"/x/archive.tar.gz", "archive.tar.wav"},
      {"/x/note", "note.wav"},          {"/x.d/note", "note.wav"},  // a dot in a folder name does not count
      {"relative.oga", "relative.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::WavPathFor(tmp, c.audio), tmp / c.wav) << c.audio;
}

// Each line is trimmed, then dropped if it is empty or starts with one of the programs' diagnostic
// prefixes; what remains is joined with single spaces.
TEST(WhisperNames, OutputKeepsOnlyTheSpokenLines) {
  EXPECT_EQ(detail::CleanOutput("whisper_init_from_file: loading model\n"
                                "system_info: n_threads = 4\n"
                                "main: processing 'x.wav'\n"
                                "\n"
                                "   Hello there.   \n"
                                "How are you?\n"),
            "Hello there. How are you?");
  EXPECT_EQ(detail::CleanOutput("whisper_x\nsystem_info: y\nmain: z\n  \n"), "");
  EXPECT_EQ(detail::CleanOutput("  main: said by a speaker\r\n"), "");  // trimmed first
}

// A folder of stand-in programs put first on the search path, and a HOME whose product
// folder holds the transcriber's tmp folder.
class Stubs {
 public:
  Stubs() : path_("PATH", bin_.path().string() + ":" + platform::env::Get("PATH")) {}

  // A stand-in named `name`: records its arguments (one a line) in <name>.args and runs
  // `body` with /bin and /usr/bin on its own search path.
  void Program(const std::string& name, const std::string& body) {
    // The script sets its own search path because a test may narrow PATH to this folder alone,
    // where stat, mv and sleep would not be found. Each run overwrites the .args file, so it shows
    // the latest call only.
    auto p = bin_.Write(name,
                        "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                            (bin_.path() / (name + ".args")).string() + "\"\n" + body + "\n");
    ASSERT_TRUE(platform::Chmod(p, 0755));
  }
  // ffmpeg that writes a WAV and records the mode the file had when it started.
  void GoodFfmpeg() {
    // The output path is ffmpeg's last argument. Its mode is read before anything is written, so
    // wav.mode shows how the transcriber created the file, not what the script did to it.
    Program("ffmpeg",
            "last=\"\"; for a in \"$@\"; do last=\"$a\"; done\n"
            "stat -c %a \"$last\" > \"" +
                (bin_.path() / "wav.mode").string() +
                "\"\n"
                "printf 'RIFF' > \"$last\"\necho 'ffmpeg version 5'");
  }
  std::string Args(const std::string& name) const { return bin_.Read(name + ".args"); }
  std::string Read(const std::string& rel) const { return bin_.Read(rel); }
  const fs::path& dir() const { return bin_.path(); }

 private:
  // Must stay declared before path_: members are built in declaration order, and the PATH value is
  // made from this folder's path.
  test::TempDir bin_{"qv-whisper-bin"};
  platform::env::ScopedEnv path_;
};

class WhisperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = NewTranscriber((stubs_.dir() / "whisper").string(), "/models/ggml-base.bin");
    ASSERT_TRUE(t) << t.error().message();
    t_ = *t;
    audio_ = audio_dir_.Write("AwACAgIAAx.ogg", "OggS....");
  }
  fs::path Wav() const { return home_.ProductDir() / "tmp" / "AwACAgIAAx.wav"; }
  base::Result<std::string> Run(const base::Context& ctx = base::Context::Background()) {
    return t_->Transcribe(ctx, audio_.string());
  }

  test::TempHome home_;
  Stubs stubs_;
  test::TempDir audio_dir_{"qv-audio"};
  std::shared_ptr<Transcriber> t_;
  fs::path audio_;
};

TEST_F(WhisperRun, ConvertsThenTranscribesWithTheExactArguments) {
  // Looked at before the first run, so the folder has to be in place as soon as the transcriber
  // exists.
  EXPECT_EQ(t_->TmpDir(), home_.ProductDir() / "tmp");
  EXPECT_EQ(*platform::FileMode(t_->TmpDir()), 0755u);
  stubs_.GoodFfmpeg();
  stubs_.Program("whisper",
                 "echo 'whisper_init: loading'\necho '  Hello there.  '\necho\necho 'How are you?'\n"
                 "echo 'main: done' >&2");

  auto text = Run();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Hello there. How are you?");

  const std::string wav = Wav().string();
  // One argument per line makes order and count part of the comparison; a path split at a space
  // would show up as an extra line.
  EXPECT_EQ(stubs_.Args("ffmpeg"),
            "-y\n-i\n" + audio_.string() + "\n-ar\n16000\n-ac\n1\n-c:a\npcm_s16le\n" + wav + "\n");
  EXPECT_EQ(stubs_.Args("whisper"), "-m\n/models/ggml-base.bin\n-f\n" + wav + "\n-nt\n-l\nauto\n");
  EXPECT_EQ(stubs_.Read("wav.mode"), "600\n");  // owner-only from its creation
  EXPECT_FALSE(fs::exists(Wav()));              // removed after use
  EXPECT_TRUE(fs::exists(audio_));              // the caller's file is the caller's
}

// Silence is a valid result: when only diagnostics come out, the call succeeds with empty text.
TEST_F(WhisperRun, DiagnosticsOnlyIsAnEmptyTranscript) {
  stubs_.GoodFfmpeg();
  stubs_.Program("whisper", "echo 'whisper_full: nothing'\necho 'system_info: AVX = 1'");
  auto text = Run();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "");
}

TEST_F(WhisperRun, FailuresNameTheStepAndLeaveNoWavFile) {
  struct Case {
    const char* name;
    const char* ffmpeg;   // body; null: no ffmpeg on the search path at all
    const char* whisper;  // body; null: no whisper program
    std::string want_prefix;
    std::string want_part;
  } cases[] = {
      {"ffmpeg missing", nullptr, "echo hi", "ffmpeg conversion failed: ", "executable file not found"},
      {"ffmpeg fails", "echo 'Invalid data found'; exit 1", "echo hi",
       "ffmpeg conversion failed: exit status 1 (output: Invalid data found\n)", ""},
      {"whisper fails", "true", "echo 'failed to load model' >&2; exit 2",
       "whisper transcription failed: exit status 2 (stderr: failed to load model\n)", ""},
      {"whisper missing", "true", nullptr, "whisper transcription failed: ", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(stubs_.dir() / "ffmpeg", ec);
    fs::remove(stubs_.dir() / "whisper", ec);
    if (c.ffmpeg) stubs_.Program("ffmpeg", c.ffmpeg);
    if (c.whisper) stubs_.Program("whisper", c.whisper);
    // Replaces the whole search path, so an ffmpeg installed on the machine cannot step in for the
    // missing one. It lasts for one round of the loop.
    platform::env::ScopedEnv only_stubs("PATH", stubs_.dir().string());

    auto text = Run();
    ASSERT_FALSE(text);
    const std::string& msg = text.error().message();
    EXPECT_EQ(msg.substr(0, c.want_prefix.size()), c.want_prefix) << msg;
    // An empty want_part is found at position 0, so those cases rest on the prefix alone.
    EXPECT_NE(msg.find(c.want_part), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(Wav()));
  }
}

// A file already at the WAV path stops the call before ffmpeg starts, and the cleanup must spare
// it, because this call did not create it. Two overlapping calls for the same audio name therefore
// cannot share a WAV file.
TEST_F(WhisperRun, ATakenWavNameIsNeitherReusedNorTouched) {
  stubs_.GoodFfmpeg();
  stubs_.Program("whisper", "echo text");
  ASSERT_TRUE(platform::WriteFileAtomic(Wav(), "someone else's recording"));

  auto text = Run();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message().rfind("ffmpeg conversion failed: ", 0), 0u) << text.error().message();
  EXPECT_FALSE(fs::exists(stubs_.dir() / "ffmpeg.args"));  // nothing ran
  EXPECT_EQ(*platform::ReadFile(Wav()), "someone else's recording");
}

TEST_F(WhisperRun, EndsWithTheContextOfTheCall) {
  stubs_.GoodFfmpeg();
  const fs::path pid_file = stubs_.dir() / "whisper.pid";
  // The pid is written under a temporary name and then renamed, so the waiting loop never reads a
  // half-written file. With exec, sleep takes over the shell's pid, so the recorded number belongs
  // to the process that hangs.
  stubs_.Program("whisper", "echo $$ > \"" + pid_file.string() + ".tmp\"; mv \"" + pid_file.string() + ".tmp\" \"" +
                                pid_file.string() + "\"; exec sleep 60");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as a failure so the variable has a value before the task assigns it; it is read again
  // only after Wait, when the task is done with it.
  base::Result<std::string> text = base::Fail("not run");
  base::TaskGroup tasks("whisper-test");
  auto task = tasks.Spawn("transcribe", [&](const base::Context&) { text = Run(ctx); });
  while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int pid = std::stoi(stubs_.Read("whisper.pid"));
  // Cancelled only once the pid file exists, so the cancel lands in the whisper step and not in
  // the conversion before it.
  cancel();
  task.Wait();

  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().IsCanceled()) << text.error().message();
  EXPECT_EQ(text.error().message().rfind("whisper transcription failed: context canceled", 0), 0u);
  // Returning early is not enough: the program itself has to be gone, not left sleeping for its 60
  // seconds.
  EXPECT_TRUE(test::GoneWithin(pid, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(Wav()));
}

}  // namespace
}  // namespace quorvane::whisper
