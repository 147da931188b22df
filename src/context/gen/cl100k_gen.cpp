// Build-time generator: turns the token ranks of the cl100k_base encoding (the
// "bpe_ranks" text of the tiktoken npm package's cl100k_base.json) into a C++ source
// file holding one byte string, which the tokenizer decodes when first used.
//
// Table layout (all integers little-endian):
//   "QVBPE1\n"  magic
//   u32         number of ranks N
//   N entries   u8 length, then that many token bytes; entry i is the token of rank i
//               (length 0: no token has that rank)
//
// Usage: cl100k_gen <cl100k_base.json> <output.cpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool DecodeBase64(const std::string& in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

int Fail(const std::string& msg) {
  std::cerr << "cl100k_gen: " << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: cl100k_gen <cl100k_base.json> <output.cpp>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string doc = buf.str();

  // The ranks are one JSON string of base64 words, spaces and '!' segment marks: no
  // escapes occur in it, so the value runs to the next double quote.
  const std::string key = "\"bpe_ranks\"";
  size_t pos = doc.find(key);
  if (pos == std::string::npos) return Fail("no bpe_ranks key");
  pos = doc.find('"', pos + key.size());
  if (pos == std::string::npos) return Fail("bpe_ranks has no string value");
  size_t end = doc.find('"', pos + 1);
  if (end == std::string::npos) return Fail("unterminated bpe_ranks value");
  const std::string ranks_text = doc.substr(pos + 1, end - pos - 1);

  std::map<uint32_t, std::string> ranks;
  std::istringstream words(ranks_text);
  std::string word;
  bool expect_start = false;
  bool in_segment = false;
  uint64_t next_rank = 0;
  while (words >> word) {
    if (word == "!") {
      expect_start = true;
      continue;
    }
    if (expect_start) {
      try {
        next_rank = std::stoull(word);
      } catch (...) {
        return Fail("bad segment start '" + word + "'");
      }
      expect_start = false;
      in_segment = true;
      continue;
    }
    if (!in_segment) return Fail("token before the first segment mark");
    std::string token;
    if (!DecodeBase64(word, token) || token.empty()) return Fail("bad base64 token '" + word + "'");
    if (token.size() > 255) return Fail("token longer than 255 bytes");
    if (next_rank > 0xFFFFFFF0u) return Fail("rank out of range");
    if (!ranks.emplace(static_cast<uint32_t>(next_rank), token).second) return Fail("duplicate rank");
    ++next_rank;
  }
  if (ranks.empty()) return Fail("no ranks");

  const uint32_t count = ranks.rbegin()->first + 1;
  std::string table = "QVBPE1\n";
  for (int i = 0; i < 4; ++i) table.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  auto it = ranks.begin();
  for (uint32_t r = 0; r < count; ++r) {
    if (it != ranks.end() && it->first == r) {
      table.push_back(static_cast<char>(it->second.size()));
      table += it->second;
      ++it;
    } else {
      table.push_back('\0');
    }
  }

  std::string out;
  out.reserve(table.size() * 3);
  out +=
      "// Generated at build time from the cl100k_base ranks; do not edit.\n"
      "#include <cstddef>\n\n"
      "namespace quorvane::context::detail {\n\n"
      "extern const char kCl100kTable[];\n"
      "extern const size_t kCl100kTableSize;\n\n"
      "const char kCl100kTable[] =\n\"";
  size_t line = 0;
  for (unsigned char c : table) {
    if (line >= 120) {
      out += "\"\n\"";
      line = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
      line += 1;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      line += 4;
    }
  }
  out += "\";\n\nconst size_t kCl100kTableSize = sizeof(kCl100kTable) - 1;\n\n";
  out += "}  // namespace quorvane::context::detail\n";

  // Write only when the content changed, so an unchanged table costs no recompile.
  {
    std::ifstream old(argv[2], std::ios::binary);
    if (old) {
      std::stringstream ob;
      ob << old.rdbuf();
      if (ob.str() == out) return 0;
    }
  }
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  if (!o) return Fail(std::string("cannot write ") + argv[2]);
  o << out;
  o.close();
  if (!o) return Fail(std::string("write failed: ") + argv[2]);
  return 0;
}
