#include "bridge/stream_link.hpp"

#include <utility>

#include "base/task_group.hpp"
#include "platform/socket_pair.hpp"

namespace quorvane::bridge {

namespace {
constexpr size_t kPumpChunk = 64 * 1024;
}  // namespace

struct StreamLink::Impl final : yamux::Sink {
  std::shared_ptr<yamux::Stream> stream;
  platform::LocalSocket ours;
  platform::LocalSocket peer;
  base::TaskGroup tasks{"bridge stream link"};

  // The session's reader hands arriving bytes straight to the socket when it has room;
  // the rest goes through Down.
  size_t TryWrite(std::string_view bytes) override { return ours.TryWrite(bytes); }

  // The library's bytes to the stream; its end of input half-closes the stream.
  void Up() {
    std::string buf(kPumpChunk, '\0');
    while (true) {
      auto n = ours.Read(buf.data(), buf.size());
      if (!n || *n == 0) {
        stream->CloseWrite();
        return;
      }
      if (auto st = stream->Write(std::string_view(buf.data(), *n)); !st) {
        ours.Shutdown();
        return;
      }
    }
  }

  // The stream's bytes to the library; the stream's end (or failure) ends the socket.
  void Down() {
    std::string buf(kPumpChunk, '\0');
    while (true) {
      auto n = stream->Read(buf.data(), buf.size());
      if (!n || *n == 0) {
        ours.Shutdown();
        return;
      }
      if (auto st = ours.WriteAll(std::string_view(buf.data(), *n)); !st) {
        stream->Reset();
        return;
      }
    }
  }
};

StreamLink::StreamLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<StreamLink>> StreamLink::Start(std::shared_ptr<yamux::Stream> stream) {
  auto pair = platform::OpenSocketPair();
  if (!pair) return base::Fail(pair.error());
  auto impl = std::make_unique<Impl>();
  impl->stream = std::move(stream);
  impl->ours = std::move(pair->first);
  impl->peer = std::move(pair->second);
  Impl* raw = impl.get();
  raw->stream->SetSink(raw);
  impl->tasks.Spawn("up", [raw](const base::Context&) { raw->Up(); });
  impl->tasks.Spawn("down", [raw](const base::Context&) { raw->Down(); });
  return std::unique_ptr<StreamLink>(new StreamLink(std::move(impl)));
}

StreamLink::~StreamLink() {
  impl_->stream->SetSink(nullptr);
  impl_->ours.Shutdown();
  impl_->stream->Reset();
  impl_->tasks.Join();
}

int StreamLink::TakePeerFd() { return impl_->peer.Release(); }

}  // namespace quorvane::bridge
