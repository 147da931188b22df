// The two readers behind DecodeMessages and the envelope's Decode (records.hpp), apart
// for the tests that hold them to each other: one pass straight from the text for the plain form stored files
// have, and the general reading through a parsed tree for every form and every error.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/records.hpp"

namespace quorvane::protocol::detail {

// The records of a message list in the plain form (valid UTF-8, each known key once and
// spelled exactly, values of their kinds, no exponents); nullopt for any other form.
// Wherever it gives records, DecodeMessagesTree gives the same.
std::optional<std::vector<Message>> ReadPlainMessages(std::string_view text);
// A list in the plain form at the start of `text` (its first byte the '['), and the
// number of bytes it took: for a reader of a larger document that meets the list in its
// own pass. nullopt as above.
struct PlainMessages {
  std::vector<Message> messages;
  size_t length = 0;
};
std::optional<PlainMessages> ReadPlainMessagesPrefix(std::string_view text);
// The general reading: every form, and the error that names the first bad field.
[[nodiscard]] base::Result<std::vector<Message>> DecodeMessagesTree(std::string_view text);

// An envelope in the plain form: an object of "id", "type", "payload" and "error" only,
// each once, the texts plain strings; nullopt for any other form. Wherever it gives a
// record, DecodeEnvelopeTree gives the same.
std::optional<RPCMessage> ReadPlainEnvelope(std::string_view text);
[[nodiscard]] base::Result<RPCMessage> DecodeEnvelopeTree(std::string_view text, std::string_view root = {});

}  // namespace quorvane::protocol::detail
