// Carries one multiplexed stream to and from a local socket, so that a library that
// speaks over a descriptor of its own (the RPC library) runs over the stream. The link
// owns one end of a socket pair and pumps it both ways on two tasks; the other end goes
// to the library.
//
//   auto link = StreamLink::Start(*session->Open());
//   auto channel = grpc::CreateCustomInsecureChannelFromFd("", link->TakePeerFd(), args);
//   ...
//   link.reset();   // stops pumping: the stream is reset, the library sees the end
//
// When the library closes its end the stream is half-closed (FIN); when the stream ends
// or fails the library's end sees the end of the stream.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "bridge/yamux.hpp"

namespace quorvane::bridge {

class StreamLink {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<StreamLink>> Start(std::shared_ptr<yamux::Stream> stream);
  ~StreamLink();
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  // The library's end, once (-1 after); whoever takes it closes it.
  int TakePeerFd();

  struct Impl;

 private:
  explicit StreamLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::bridge
