/*
 * Checks that setting a title writes the escape sequence when standard output is a terminal,
 * writes nothing when it is a pipe, and remembers the state either way. Both tests put a
 * descriptor of their own in place of standard output, set a title, restore the output, then read
 * what reached the other end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "terminal/terminal.hpp"

using namespace quorvane;

namespace {

// Points standard output at `fd` for the life of the object.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) {
    // Text still buffered has to reach the old output before the descriptor changes beneath stdio.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Whatever is readable on `fd` within a short wait.
std::string Drain(int fd) {
  std::string out;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A pipe whose writers have closed polls as ready and reads 0, so the loop ends here without a
    // wait.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

TEST(TerminalTitle, WrittenToAPseudoTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  {
    StdoutRedirect to(slave);
    terminal::SetTerminalTitle(terminal::kWorking);
  }
  EXPECT_EQ(Drain(master), "\x1b]0;Quorvane ✦ Working…\a");
  EXPECT_EQ(terminal::CurrentAgentState(), terminal::kWorking);
  ::close(slave);
  ::close(master);
}

TEST(TerminalTitle, NotWrittenToAPipeButRemembered) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StdoutRedirect to(fds[1]);
    terminal::SetTerminalTitle(terminal::kActionRequired);
  }
  ::close(fds[1]);
  EXPECT_EQ(Drain(fds[0]), "");
  EXPECT_EQ(terminal::CurrentAgentState(), terminal::kActionRequired);
  terminal::SetTerminalTitle(terminal::kReady);
  EXPECT_EQ(terminal::CurrentAgentState(), "◇ Ready");
  ::close(fds[0]);
}
