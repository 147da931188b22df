// A test program for the test runner's own test (runner_test.sh): its one test runs,
// and the program ends the way its first argument says, as a sanitized program can:
//   pass                 every test passed, exit status 0
//   tracer-crash         every test passed, then the leak check at exit crashed
//   tracer-crash-once F  the same while file F does not exist (it is created); then pass
//   asan-report          an AddressSanitizer report inside the test, exit status 1
//   abort                the process aborts inside the test
//   failed-then-tracer   the test fails, then the leak check at exit crashed
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string g_mode;

// What the leak check prints when its tracer thread crashes, and how it ends.
[[noreturn]] void TracerCrash() {
  std::fflush(stdout);
  std::fprintf(stderr,
               "Tracer caught signal 11: addr=0x7f0000000000 pc=0x4b1234 sp=0x7f0000001000\n"
               "==4242==LeakSanitizer has encountered a fatal error.\n"
               "==4242==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1\n"
               "==4242==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n");
  std::fflush(stderr);
  _exit(1);
}

TEST(RunnerFixture, EndsAsTold) {
  if (g_mode == "asan-report") {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "=================================================================\n"
                 "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 at pc 0x4b1234\n"
                 "READ of size 4 at 0x602000000010 thread T3\n"
                 "SUMMARY: AddressSanitizer: heap-use-after-free runner_fixture.cpp:40 in EndsAsTold\n"
                 "==4242==ABORTING\n");
    std::fflush(stderr);
    _exit(1);
  }
  if (g_mode == "abort") std::abort();
  EXPECT_NE(g_mode, "failed-then-tracer");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  g_mode = argc > 1 ? argv[1] : "pass";
  const int result = RUN_ALL_TESTS();
  bool crash = g_mode == "tracer-crash" || g_mode == "failed-then-tracer";
  if (g_mode == "tracer-crash-once" && argc > 2 && !std::filesystem::exists(argv[2])) {
    std::ofstream(argv[2]) << "crashed once\n";
    crash = true;
  }
  if (crash) TracerCrash();
  return result;
}
