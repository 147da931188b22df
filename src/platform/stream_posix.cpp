/*
 * Reads, whole writes and pipe creation on plain descriptors, with a failed call turned into error
 * text from errno.
 */
#include "platform/stream.hpp"

#include "platform/posix_util.hpp"

namespace quorvane::platform {

base::Result<size_t> ReadSome(int fd, char* buf, size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    // Only EINTR leads to another try; on a non-blocking descriptor EAGAIN would come back as an
    // error.
    if (errno != EINTR) return base::Fail("read: " + ErrnoText(errno));
  }
}

base::Status WriteAll(int fd, std::string_view bytes) {
  if (!WriteAllNoSigpipe(fd, bytes)) return base::Fail("write: " + ErrnoText(errno));
  return {};
}

void CloseStream(int fd) {
  if (fd >= 0) ::close(fd);
}

base::Result<StreamPipe> OpenStreamPipe() {
  Fd r, w;
  if (!MakePipe(r, w)) return base::Fail("pipe: " + ErrnoText(errno));
  return StreamPipe{r.Release(), w.Release()};
}

}  // namespace quorvane::platform
