/*
 * Judges the server's answer to the opening handshake, then cuts its frames off the front of a
 * byte buffer that the caller owns and refills. FrameReader::Next keeps unfinished fragments
 * between calls, so one reader serves one connection and must see its bytes in order. An
 * incomplete frame stays in the buffer untouched, and the next call parses it again from its first
 * byte.
 */
#include "platform/websocket_frames.hpp"

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "base/digest.hpp"

namespace quorvane::platform::ws::detail {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  // Adding on the left keeps a needle longer than hay from wrapping the unsigned subtraction.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (EqualNoCase(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// The value of header `name` in an HTTP head, or empty.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  // Each pass starts at the CRLF before a line, so the status line is skipped and a final CRLF
  // ends the search. The first matching header wins.
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualNoCase(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    at = end;
  }
  return {};
}

}  // namespace

std::string CheckUpgrade(std::string_view head, std::string_view key) {
  // "HTTP/1.1 101 Switching Protocols"
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  const size_t sp = status_line.find(' ');
  const std::string_view rest = sp == std::string_view::npos ? std::string_view() : status_line.substr(sp + 1);
  // "HTTP/1.1 403 Forbidden" gives code "403" and reason "Forbidden"; with no second space the
  // code takes all the rest and the reason is empty.
  const std::string_view code = rest.substr(0, rest.find(' '));
  const std::string_view reason = code.size() < rest.size() ? rest.substr(code.size() + 1) : std::string_view();
  if (!status_line.starts_with("HTTP/1.") || code.size() != 3) return "bad response";
  if (code != "101") return fmt::format("{} {}", code, reason);
  base::Sha1Stream accept;
  accept.Update(key);
  accept.Update(kAcceptGuid);
  const std::string expected = base::Base64Encode(accept.Finish());
  // Connection may be a list such as "keep-alive, Upgrade", so a substring is enough there. The
  // accept value is Base64, where case matters, so it is compared exactly.
  if (!EqualNoCase(HeaderValue(head, "upgrade"), "websocket") || !ContainsNoCase(HeaderValue(head, "connection"), "upgrade") ||
      HeaderValue(head, "sec-websocket-accept") != expected) {
    return "the server did not accept the upgrade";
  }
  return {};
}

FrameReader::Step FrameReader::Next(std::string& in) {
  while (true) {
    if (in.size() < 2) return Step::kNeedMore;
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    uint64_t len = b1 & 0x7F;
    const size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    // A masked 300-byte frame has 126 in its length bits, so the header is 2 + 2 + 4 = 8 bytes;
    // the extended bytes 01 2C then give 1 * 256 + 44 = 300.
    const size_t header = 2 + ext + ((b1 & 0x80) ? 4 : 0);
    if (in.size() < header) return Step::kNeedMore;
    if (ext) {
      len = 0;
      for (size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    }
    // Testing len alone first keeps the sum from wrapping on a huge 64-bit length. Refusing here
    // also avoids buffering a payload that would be too big.
    if (len > max_message_ || partial_.size() + len > max_message_) {
      error_ = "message too big";
      return Step::kError;
    }
    if (in.size() - header < len) return Step::kNeedMore;

    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    std::string payload = in.substr(header, static_cast<size_t>(len));
    if (b1 & 0x80) {  // a server does not mask; undo it all the same
      const size_t mask_at = header - 4;
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in[mask_at + (i & 3)]);
    }
    // Only now, since the payload and mask are read from this buffer; the next pass or call starts
    // at the following frame.
    in.erase(0, header + static_cast<size_t>(len));
    switch (opcode) {
      case 0x0:  // continuation
      case 0x1:  // text
      case 0x2:  // binary
        // A continuation needs an open message, and text or binary needs none. Control frames skip
        // this check, so a ping between fragments leaves partial_ intact.
        if ((opcode == 0x0) != in_message_) {
          error_ = "bad frame";
          return Step::kError;
        }
        partial_ += payload;
        in_message_ = !fin;
        if (fin) {
          message_ = std::move(partial_);
          // A moved-from string has unspecified contents, and the next message must start empty.
          partial_.clear();
          return Step::kMessage;
        }
        continue;
      case 0x8:
        control_ = std::move(payload);
        return Step::kClose;
      case 0x9:
        control_ = std::move(payload);
        return Step::kPing;
      case 0xA:  // pong
        continue;
      default:
        error_ = "bad frame";
        return Step::kError;
    }
  }
}

}  // namespace quorvane::platform::ws::detail
