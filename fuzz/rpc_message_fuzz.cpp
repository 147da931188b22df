// Fuzz target: the decoder of the message envelope. Any line must decode or fail without
// a crash; a decoded message must encode to text that decodes to the same message, and
// still does once its line breaks are blanked for a JSON-lines writer. The same text
// read as a message list, and as an envelope: the one-pass readers, wherever they give
// records, give the records of the reading through a tree.
#include <algorithm>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "protocol/message_text.hpp"
#include "protocol/records.hpp"

namespace protocol = quorvane::protocol;
namespace base = quorvane::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto plain = protocol::detail::ReadPlainMessages(quorvane::fuzz::AsText(data, size))) {
    auto tree = protocol::detail::DecodeMessagesTree(quorvane::fuzz::AsText(data, size));
    QV_FUZZ_CHECK(tree.has_value());
    QV_FUZZ_CHECK(*tree == *plain);
  }
  if (auto plain = protocol::detail::ReadPlainEnvelope(quorvane::fuzz::AsText(data, size))) {
    auto tree = protocol::detail::DecodeEnvelopeTree(quorvane::fuzz::AsText(data, size));
    QV_FUZZ_CHECK(tree.has_value());
    QV_FUZZ_CHECK(*tree == *plain);
  }
  auto msg = protocol::Decode<protocol::RPCMessage>(quorvane::fuzz::AsText(data, size));
  if (!msg) return 0;
  std::string text = protocol::Encode(*msg);
  auto again = protocol::Decode<protocol::RPCMessage>(text);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *msg);
  QV_FUZZ_CHECK(protocol::Encode(*again) == text);

  // Raw values keep their line breaks, which can only sit between tokens; a line writer
  // turns them into blanks, and the line must still read as an equal value.
  std::string line = text;
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  auto from_line = protocol::Decode<protocol::RPCMessage>(line);
  QV_FUZZ_CHECK(from_line.has_value());
  QV_FUZZ_CHECK(from_line->Type == msg->Type && from_line->Error == msg->Error);
  for (auto [a, b] : {std::pair{&from_line->ID, &msg->ID}, std::pair{&from_line->Payload, &msg->Payload}}) {
    auto pa = base::json::Parse(a->text), pb = base::json::Parse(b->text);
    QV_FUZZ_CHECK(pa.has_value() == pb.has_value());
    if (pa) QV_FUZZ_CHECK(*pa == *pb);
  }
  return 0;
}
