// Compression of large texts in a conversation: a long message or tool output is
// replaced by a preview of its first and last lines under a note giving the tokens
// saved and the hash under which the whole text is stored on the local disk, one JSON
// file per distinct text (<store>/<sha1>.json). RetrieveContextOriginal reads it back,
// whole or a line range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"

namespace quorvane::context {

// Tokens of a compressed output's preview when none is set.
inline constexpr int64_t kDefaultPreviewTokens = 1400;

struct ContextCompressor {
  std::string StoreDir;          // folder of stored originals
  int64_t MaxPreviewTokens = 0;  // token cap of a preview; 0 or less means 1400
  int64_t CompressAtTokens = 0;  // budgeted size from which a text is compressed; 0 or less means 3200
  int64_t HeadLines = 0;         // lines kept from the start of a text
  int64_t TailLines = 0;         // lines kept from the end of a text

  struct Outcome {
    std::vector<protocol::Message> Messages;
    // Present when at least one text was compressed.
    std::optional<protocol::ContextCompressionReport> Report;
  };
  // Compresses every large message text (never a "system" message's) and tool result.
  // The list is taken by value: the caller's own list is never changed. When nothing
  // was compressed the list comes back as it was, without a report.
  Outcome CompressMessages(std::vector<protocol::Message> messages);

  struct CompressedText {
    std::string Text;
    protocol::ContextCompressionFragment Fragment;
  };
  // The compressed form of `text`, or nullopt when it stays as it is (below the
  // threshold, the original could not be stored, or the result would not be smaller).
  std::optional<CompressedText> CompressText(std::string_view id, std::string_view kind, std::string_view source,
                                             std::string_view text) const;
  // The first HeadLines and last TailLines lines around a count of the lines left out,
  // or the whole text when it is short; cut to MaxPreviewTokens.
  std::string Preview(std::string_view text) const;
  // Writes the original to <StoreDir>/<file_name> (atomically, 0600; folder 0700).
  base::Status StoreOriginal(std::string_view file_name, std::string_view id, std::string_view kind,
                             std::string_view source, std::string_view hash, std::string_view text,
                             int64_t created_at_ms) const;

 private:
  std::optional<CompressedText> CompressMeasured(std::string_view id, std::string_view kind, std::string_view source,
                                                 std::string_view text, int64_t before) const;
};

// A compressor with the default settings (1400, 3200, 80, 40).
ContextCompressor NewContextCompressor(std::string store_dir);

// The folder of stored originals: $QUORVANE_CONTEXT_STORE, else <user cache>/quorvane/
// context-originals, else ~/.quorvane/context-originals, else <temp>/quorvane-context-originals.
std::string DefaultCompressionStoreDir();

// The stored original with this hash (40 hex digits), whole when start and end are
// both 0 or less, else lines start..end (1-based, inclusive; end 0 or past the last
// line means the last line, start 0 means the first). An empty store folder means
// DefaultCompressionStoreDir().
base::Result<std::string> RetrieveContextOriginal(std::string_view store_dir, std::string_view hash,
                                                  int64_t start_line, int64_t end_line);

// 40 lower-case hex digits of the text's SHA-1 digest.
std::string ContentSHA(std::string_view text);

// The compression kind for the output of a tool: "file_snippet", "rag_chunk",
// "command_log" or "tool_output".
std::string_view CompressionKindForTool(std::string_view tool_name);

}  // namespace quorvane::context
