/*
 * Computes SHA-1, SHA-256 and MD5 digests, writes bytes as hex or base64, reads base64 back, and
 * makes random UUIDs. The whole-input digests share OneShot, which returns raw bytes, and the Hex
 * functions pass those through HexEncode, as NewUUID does with its random ones. Sha1Stream keeps
 * one SHA_CTX across calls, so Finish comes after the last Update. The two base64 decoders treat
 * `out` differently: Base64Decode replaces its contents, Base64DecodeStrict appends.
 */
#include "base/digest.hpp"

// The digests' own functions, not the EVP layer over OpenSSL's providers: linked from
// the static archive, these bring the digest code alone, where EVP brings every
// provider's tables, which a program relocates at each start. They are deprecated
// names in OpenSSL 3, not deprecated code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace quorvane::base {
namespace {

const unsigned char* Bytes(std::string_view d) { return reinterpret_cast<const unsigned char*>(d.data()); }

std::string Text(const unsigned char* md, size_t n) { return std::string(reinterpret_cast<const char*>(md), n); }

// The whole of `d` through one digest's three calls.
template <class Ctx, size_t N>
std::string OneShot(int (*init)(Ctx*), int (*update)(Ctx*, const void*, size_t), int (*final)(unsigned char*, Ctx*),
                    std::string_view d) {
  Ctx c;
  // N must be the size `final` writes, since `final` gets only a pointer; each caller pairs the
  // context type with that digest's length constant.
  unsigned char md[N];
  init(&c);
  update(&c, Bytes(d), d.size());
  final(md, &c);
  return Text(md, N);
}

std::string Sha1(std::string_view d) { return OneShot<SHA_CTX, SHA_DIGEST_LENGTH>(SHA1_Init, SHA1_Update, SHA1_Final, d); }
std::string Md5(std::string_view d) { return OneShot<MD5_CTX, MD5_DIGEST_LENGTH>(MD5_Init, MD5_Update, MD5_Final, d); }

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading as unsigned char keeps the shift from giving a negative index for bytes from 0x80 up:
  // 0xAF gives 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Sha1Stream::Sha1Stream() : ctx_(new SHA_CTX) { SHA1_Init(static_cast<SHA_CTX*>(ctx_)); }

// The cast back is required: deleting through a void pointer is undefined.
Sha1Stream::~Sha1Stream() { delete static_cast<SHA_CTX*>(ctx_); }

void Sha1Stream::Update(std::string_view data) { SHA1_Update(static_cast<SHA_CTX*>(ctx_), Bytes(data), data.size()); }

std::string Sha1Stream::Finish() {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1_Final(md, static_cast<SHA_CTX*>(ctx_));
  return Text(md, sizeof md);
}

std::string Sha1Hex(std::string_view d) { return HexEncode(Sha1(d)); }
std::string Sha256Hex(std::string_view d) { return HexEncode(Sha256(d)); }
std::string Md5Hex(std::string_view d) { return HexEncode(Md5(d)); }
std::string Sha256(std::string_view d) {
  return OneShot<SHA256_CTX, SHA256_DIGEST_LENGTH>(SHA256_Init, SHA256_Update, SHA256_Final, d);
}

std::string NewUUID() {
  // The kernel's random source, read for each id (std::random_device throws when it
  // fails).
  std::random_device source("getentropy");
  std::array<unsigned char, 16> b{};
  for (size_t i = 0; i < b.size(); i += 4) {
    const uint32_t r = source();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // The high nibble becomes the version, 4: 0xAB turns into 0x4B. This byte supplies hex digits 12
  // and 13, so the 4 opens the third group.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b: 0xFF turns into
  // 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string Base64Encode(std::string_view data) {
  static const char* kTab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += kTab[v & 63];
  }
  // One byte left gives two letters: "M" (0x4D) is 010011 010000 after zero fill, 19 and 16, hence
  // "TQ==".
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else if (c == '\n' || c == '\r') continue;
    else return false;
    if (pad) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // One letter completes at most one byte: over a group of four, `bits` ends at 6, 4, 2, 0. Bits
    // shifted off the top of `acc` have already been written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return pad <= 2;
}

namespace {
// The value of a standard base64 letter, or -1.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(letters[i])] = static_cast<int8_t>(i);
  return t;
}();
}  // namespace

Status Base64DecodeStrict(std::string_view in, std::string& out) {
  auto illegal = [](size_t at) { return Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  if (in.size() % 4 != 0) return illegal(in.size());  // the input ends inside a group
  const size_t start = out.size();
  // Room for the full groups is made once, so `dst` stays valid through the loop; a padded ending
  // trims the surplus and a failure goes back to `start`.
  out.resize(start + in.size() / 4 * 3);
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t i = 0; i < in.size(); i += 4) {
    const int a = kBase64Values[src[i]], b = kBase64Values[src[i + 1]];
    int c = kBase64Values[src[i + 2]], d = kBase64Values[src[i + 3]];
    // A value of -1 has its sign bit set, so one test on the OR finds a bad letter among the four.
    if ((a | b | c | d) < 0) {
      // Padding is allowed only as the last one or two letters of the input.
      const bool last = i + 4 == in.size();
      size_t bad = a < 0 ? i : b < 0 ? i + 1 : c < 0 ? i + 2 : i + 3;
      int pad = 0;
      // '=' has no value in the table, so padding arrives here too. It can begin only at the third
      // letter: "TQ==" has bad = 2 and pad = 2 and yields one byte, "TWE=" has bad = 3 and pad = 1
      // and yields two, while "TQ=A" keeps pad 0 and fails at byte 2.
      if (last && bad >= i + 2) {
        if (src[i + 2] == '=' && src[i + 3] == '=') {
          pad = 2;
        } else if (c >= 0 && src[i + 3] == '=') {
          pad = 1;
        }
      }
      if (pad == 0) {
        out.resize(start);
        return illegal(bad);
      }
      c = c < 0 ? 0 : c;
      d = 0;
      const uint32_t acc = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
      *dst++ = static_cast<char>(acc >> 16);
      if (pad == 1) *dst++ = static_cast<char>((acc >> 8) & 0xFF);
      out.resize(static_cast<size_t>(dst - out.data()));
      return Ok();
    }
    const uint32_t acc = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    *dst++ = static_cast<char>(acc >> 16);
    *dst++ = static_cast<char>((acc >> 8) & 0xFF);
    *dst++ = static_cast<char>(acc & 0xFF);
  }
  return Ok();
}

}  // namespace quorvane::base
