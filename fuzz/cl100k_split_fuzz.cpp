// Fuzz target: the cl100k splitter and encoder on any bytes (text from files, tools and
// peers reaches them unchecked). The fast splitter must give exactly the pieces of the
// per-character one; the pieces must cover the input in order, none empty; the tokens
// must spell the input byte for byte, and the count must be the number of tokens.
#include <string>
#include <vector>

#include "context/tokens.hpp"
#include "fuzz_check.hpp"

namespace ctx = quorvane::context;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quorvane::fuzz::AsText(data, size);
  const std::vector<std::string_view> pieces = ctx::SplitCl100kPieces(text);
  QV_FUZZ_CHECK(pieces == ctx::SplitCl100kPiecesByCharacter(text));
  size_t at = 0;
  for (std::string_view p : pieces) {
    QV_FUZZ_CHECK(!p.empty());
    QV_FUZZ_CHECK(p.data() == text.data() + at);
    at += p.size();
  }
  QV_FUZZ_CHECK(at == text.size());

  const ctx::BpeEncoder* enc = ctx::GetTokenizer();
  QV_FUZZ_CHECK(enc != nullptr);
  const std::vector<uint32_t> tokens = enc->Encode(text);
  std::string spelled;
  for (uint32_t r : tokens) {
    const std::string_view bytes = enc->TokenBytes(r);
    QV_FUZZ_CHECK(!bytes.empty());
    spelled += bytes;
  }
  QV_FUZZ_CHECK(spelled == text);
  QV_FUZZ_CHECK(enc->CountTokens(text) == static_cast<int64_t>(tokens.size()));
  return 0;
}
