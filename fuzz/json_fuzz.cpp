// Fuzz target: the JSON reader, writer, plain re-indenter and raw-span scanner. Any text
// must parse or fail without a crash; what parses must write out as JSON that reads back
// to the same value; the re-indenter must write what the writer writes, for text that
// parses only; and the scanner's raw member and element spans must agree with the full
// parse.
#include <string>

#include "base/json.hpp"
#include "base/json_plain.hpp"
#include "base/text.hpp"
#include "fuzz_check.hpp"

namespace json = quorvane::base::json;
using quorvane::base::Json;
using quorvane::fuzz::Inside;

namespace {

// The written text reads back to an equal value, and from then on writing and reading
// are a fixed point. (Not from the first write on: "-0" reads as the integer 0.)
void CheckWriter(const Json& j) {
  for (int indent : {-1, 2}) {
    std::string text = json::Dump(j, indent);
    auto again = json::Parse(text);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == j);
    std::string second = json::Dump(*again, indent);
    auto third = json::Parse(second);
    QV_FUZZ_CHECK(third.has_value());
    QV_FUZZ_CHECK(json::Dump(*third, indent) == second);
  }
}

void CheckSpans(std::string_view text, const Json& j) {
  if (j.is_object()) {
    auto members = json::ObjectMembers(text);
    QV_FUZZ_CHECK(members.has_value());
    // Duplicate keys collapse in the tree, never in the scan.
    QV_FUZZ_CHECK(members->size() >= j.size());
    for (const auto& [key, raw] : *members) {
      QV_FUZZ_CHECK(Inside(raw, text));
      QV_FUZZ_CHECK(j.contains(key));
      QV_FUZZ_CHECK(json::Parse(raw).has_value());
    }
    for (const auto& [key, value] : j.items()) {
      auto raw = json::RawMember(text, key);
      QV_FUZZ_CHECK(raw.has_value());
      auto parsed = json::Parse(*raw);
      QV_FUZZ_CHECK(parsed.has_value() && *parsed == value);
    }
  } else if (j.is_array()) {
    auto elems = json::ArrayElements(text);
    QV_FUZZ_CHECK(elems.has_value());
    QV_FUZZ_CHECK(elems->size() == j.size());
    for (size_t i = 0; i < elems->size(); ++i) {
      QV_FUZZ_CHECK(Inside((*elems)[i], text));
      auto parsed = json::Parse((*elems)[i]);
      QV_FUZZ_CHECK(parsed.has_value() && *parsed == j[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvane::fuzz::AsText(data, size);

  // The scanner alone must never crash or hand out a span outside the text.
  if (auto members = json::ObjectMembers(text)) {
    for (const auto& m : *members) QV_FUZZ_CHECK(Inside(m.second, text));
  }
  if (auto elems = json::ArrayElements(text)) {
    for (auto e : *elems) QV_FUZZ_CHECK(Inside(e, text));
  }

  auto parsed = json::Parse(text);
  // The plain writer answers only for text the tree reads, and writes what it writes.
  for (int indent : {-1, 2}) {
    json::PlainMembers members;
    if (auto plain = json::IndentPlain(text, indent, &members)) {
      QV_FUZZ_CHECK(parsed.has_value());
      QV_FUZZ_CHECK(*plain == json::Dump(*parsed, indent));
      // The members it lists are the object's, each with its value's text.
      QV_FUZZ_CHECK(members.size() == (parsed->is_object() ? parsed->size() : 0));
      for (const auto& [key, raw] : members) {
        QV_FUZZ_CHECK(Inside(raw, text));
        auto value = json::Parse(raw);
        QV_FUZZ_CHECK(parsed->contains(key) && value.has_value() && *value == (*parsed)[std::string(key)]);
      }
    }
  }
  if (!parsed) return 0;
  CheckWriter(*parsed);
  // The tree is built from cleaned text when the input is not UTF-8; the spans are not.
  if (quorvane::base::ValidUTF8(text)) CheckSpans(text, *parsed);
  return 0;
}
