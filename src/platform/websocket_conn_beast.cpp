// The WebSocket client connection: plain streams on Boost.Beast here, wss:// ones from
// the TLS module, which the first wss:// dial loads (websocket_stream.hpp).
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/executable.hpp"
#include "platform/http_client.hpp"
#include "platform/shared_library.hpp"
#include "platform/websocket_conn.hpp"
#include "platform/websocket_stream_beast.hpp"

namespace quorvane::platform::ws {

// Dial turns an address into a stream, a plain one for ws or one made by the loaded module for
// wss, and DialWith opens it under a time limit and the caller's context. A Conn is made only from
// a stream that opened, so the other methods use `stream` without a null check. They forward to
// it; reads and writes turn its error string into a Result or Status, where empty means success.
// The module's entry point is shared by the whole process behind one mutex.
struct Conn::Impl {
  std::unique_ptr<detail::Stream> stream;
};

namespace detail {
namespace {

// "[::1]" becomes "::1"; other hosts pass unchanged. The size test comes first because front() and
// back() are undefined on an empty string.
std::string Unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct PlainLayer {
  using Next = beast::tcp_stream;
  websocket::stream<Next> NewStream(asio::io_context& ioc) { return websocket::stream<Next>(ioc); }
  std::string Secure(asio::io_context&, websocket::stream<Next>&, const std::string&) { return {}; }
  static bool EndedByPeer(const beast::error_code&) { return false; }
};

struct TlsModule {
  std::mutex mu;
  std::filesystem::path file;  // empty: beside the program
  TlsModuleEntry entry = nullptr;
  std::string error;  // why it did not load
};

TlsModule& Module() {
  static TlsModule m;
  return m;
}

}  // namespace

// Clearing both `entry` and `error` makes the next OpenTlsStream load again; a remembered failure
// would otherwise stick.
void UseTlsModule(std::filesystem::path file) {
  TlsModule& m = Module();
  std::lock_guard lock(m.mu);
  m.file = std::move(file);
  m.entry = nullptr;
  m.error.clear();
}

std::unique_ptr<Stream> OpenTlsStream(std::string& error) {
  TlsModule& m = Module();
  std::lock_guard lock(m.mu);
  // After a failed load `error` stays set, so later dials repeat that reason without trying the
  // file again.
  if (!m.entry && m.error.empty()) {
    std::filesystem::path file = m.file;
    if (file.empty()) file = std::filesystem::path(ExecutablePath()).parent_path() / ModuleFileName(kTlsModuleName);
    auto lib = SharedLibrary::Open(file.string());
    if (!lib) {
      m.error = lib.error().message();
    } else if (!(m.entry = reinterpret_cast<TlsModuleEntry>(lib->Symbol(kTlsModuleEntry)))) {
      m.error = fmt::format("{}: no {} in it", file.string(), kTlsModuleEntry);
    }
  }
  if (!m.entry) {
    error = "wss needs the TLS module: " + m.error;
    return nullptr;
  }
  std::unique_ptr<Stream> stream(m.entry(&base::log::Print, base::log::DebugEnabled(), error));
  // Gives the caller a reason with every null stream, even when the module left none.
  if (!stream && error.empty()) error = "tls: the module made no stream";
  return stream;
}

}  // namespace detail

namespace {

// Lets the dial's cancellation reach a connection that may be gone by then.
struct AbortHook {
  std::mutex mu;
  std::function<void()> abort;
};

base::Result<std::unique_ptr<detail::Stream>> DialWith(const base::Context& ctx, std::unique_ptr<detail::Stream> conn,
                                                       const platform::http::Address& a, const ConnOptions& opts) {
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, opts.handshake_timeout);
  auto hook = std::make_shared<AbortHook>();
  // A raw pointer: it is valid only until the hook is cleared below, after Open returns.
  hook->abort = [c = conn.get()] { c->Abort(); };
  uint64_t id = dial_ctx.OnDone([hook] {
    std::lock_guard lock(hook->mu);
    if (hook->abort) hook->abort();
  });
  const detail::StreamTarget target{.host = detail::Unbracket(a.host),
                                    .port = a.port,
                                    .host_port = a.host_port,
                                    .target = a.query.empty() ? a.path : a.path + "?" + a.query,
                                    .max_message = opts.max_message};
  const std::string failed = conn->Open(target, [&] { return dial_ctx.Done(); });
  // Read before cancel(), which ends `dial_ctx` itself and would make every failure look like a
  // timeout.
  const bool ended = dial_ctx.Done();
  dial_ctx.RemoveOnDone(id);
  {
    // Taking the lock waits out an Abort in progress, and a callback that comes later finds
    // nothing to call. Without this it could reach a destroyed stream.
    std::lock_guard lock(hook->mu);
    hook->abort = nullptr;
  }
  cancel();
  if (!failed.empty()) {
    // The caller's own cancellation is reported first, because it ends `dial_ctx` too and would
    // otherwise read as a timeout.
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (ended) {
      // Whole seconds print as such: 45000 gives "45s", 1500 gives "1500ms".
      const auto ms = opts.handshake_timeout.count();
      return base::Fail(base::Errorf("dial {}: opening handshake timed out after {}", a.host_port,
                                     ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms)));
    }
    return base::Fail(failed);
  }
  return conn;
}

base::Status Written(std::string failed) {
  if (failed.empty()) return base::Ok();
  return base::Fail(std::move(failed));
}

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying `impl_` needs the complete Impl, which the header only declares.
Conn::~Conn() = default;

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, std::string_view url, ConnOptions opts) {
  // A context that has already ended fails here, before the TLS module is loaded.
  if (auto st = ctx.Check(); !st) return base::Fail(st.error());
  auto a = platform::http::ParseAddress(url);
  if (!a) return base::Fail(a.error());
  std::unique_ptr<detail::Stream> stream;
  if (a->scheme == "ws") {
    stream = std::make_unique<detail::StreamConn<detail::PlainLayer>>();
  } else if (a->scheme == "wss") {
    std::string error;
    stream = detail::OpenTlsStream(error);
    if (!stream) return base::Fail(std::move(error));
  } else {
    return base::Fail(base::Errorf("unsupported scheme \"{}\" (want ws or wss)", a->scheme));
  }
  auto open = DialWith(ctx, std::move(stream), *a, opts);
  if (!open) return base::Fail(open.error());
  // Plain `new`, since make_unique cannot reach the private constructor.
  return std::unique_ptr<Conn>(new Conn(std::make_unique<Impl>(Impl{std::move(*open)})));
}

base::Result<size_t> Conn::ReadSome(char* buf, size_t size, bool& message_end) {
  std::string error;
  const size_t n = impl_->stream->ReadSome(buf, size, message_end, error);
  // The error text decides, not the count: 0 bytes is a valid result for an empty message.
  if (!error.empty()) return base::Fail(std::move(error));
  return n;
}

base::Status Conn::WriteBinary(std::string_view bytes) { return Written(impl_->stream->Write(bytes, false)); }

base::Status Conn::WriteText(std::string_view text) { return Written(impl_->stream->Write(text, true)); }

void Conn::Close() { impl_->stream->Close(); }

void Conn::CloseWith(uint16_t code, std::string_view reason, std::chrono::milliseconds wait) {
  impl_->stream->CloseWith(code, reason, wait);
}

uint16_t Conn::CloseCode() const { return impl_->stream->CloseFrame().first; }

std::string Conn::CloseReason() const { return impl_->stream->CloseFrame().second; }

}  // namespace quorvane::platform::ws
