/*
 * Checks the base text, JSON, digest and time helpers by feeding them literal inputs and comparing
 * whole results. Many tests run a table of cases through one function and put the input in the
 * failure message, so that a failing row can be found. Byte strings are written as escapes, with
 * an explicit length where they hold a NUL. The JSON tests cover both the parsed tree and the
 * scans over raw text, and hold the two to the same answers. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_plain.hpp"
#include "base/json_scan.hpp"
#include "base/binary_data.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

using namespace quorvane::base;

// The limit counts bytes, not characters, and a character that would cross it is dropped whole.
// Two euro signs are six bytes, so a limit of 4 keeps just the first three; a four-byte emoji
// under a limit of 3 leaves nothing.
TEST(Text, TruncateNeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"h\xC3\xA9llo", 2, "h"},               // é is two bytes: cut before it
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // €€
      {"\xF0\x9F\x98\x80x", 3, ""},           // emoji
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateUTF8(c.in, c.limit), c.want) << c.in << " @" << c.limit;
    EXPECT_TRUE(ValidUTF8(TruncateUTF8(c.in, c.limit)));
  }
  // The last two bytes are the middle and end of a three-byte character, so they are dropped as
  // well and nothing is left. With three bytes the character fits.
  EXPECT_EQ(TailUTF8("ab\xE2\x82\xAC", 2), "");
  EXPECT_EQ(TailUTF8("ab\xE2\x82\xAC", 3), "\xE2\x82\xAC");
  // The literals are split because a hex escape takes in every hex digit that follows it, and 'b'
  // is one.
  EXPECT_EQ(SanitizeUTF8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeUTF8("\xE2\x82"), "\xEF\xBF\xBD") << "a truncated sequence is one replacement";
}

TEST(Text, BinaryDataHasANulByteNearItsStart) {
  // The length is given because construction from a plain literal would stop at the NUL.
  EXPECT_TRUE(LooksBinary(std::string("a\0b", 3)));
  EXPECT_FALSE(LooksBinary("plain text\n"));
  // Here the NUL stands at offset kBinaryProbeBytes, the first byte past the probed start, so it
  // goes unseen.
  EXPECT_FALSE(LooksBinary(std::string(kBinaryProbeBytes, 'a') + std::string(1, '\0')));
}

// An empty optional means that no mark was found; a mark with nothing after it gives an empty
// string instead. In the surrogate case '=' is 0x3D, so the little-endian units are D83D and DE00.
// An unpaired surrogate or half a unit at the end becomes U+FFFD, and the text before and after it
// is kept.
TEST(Text, UTF16IsToldByItsByteOrderMark) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {std::string("\xFF\xFE" "a\0\xE9\0\xAC\x20", 8), "a\xC3\xA9\xE2\x82\xAC"},  // little-endian: a é €
      {std::string("\xFE\xFF" "\0a\x20\xAC", 6), "a\xE2\x82\xAC"},                // big-endian
      {std::string("\xFF\xFE" "=\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},          // a surrogate pair: U+1F600
      {std::string("\xFF\xFE" "=\xD8" "a\0", 6), "\xEF\xBF\xBD" "a"},              // an unpaired high surrogate
      {std::string("\xFF\xFE" "a\0b", 5), "a\xEF\xBF\xBD"},                          // an odd last byte
      {std::string("\xFF\xFE", 2), ""},
      {"plain text", std::nullopt},
      {std::string("a\0b\0", 4), std::nullopt},  // no mark: left to LooksBinary
      {"\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TextFromUTF16(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

// Members come out in the order they were added, so b stands before a. A whole double is written
// without a fraction (1.0 gives 1), and an invalid UTF-8 byte becomes U+FFFD instead of failing
// the dump.
TEST(Json, DumpConventions) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = 1.0;
  j["f"] = 0.1;
  j["big"] = 1e21;
  j["s"] = std::string("bad\xFFutf\n\x01");
  // Raw text goes into the output as it stands, inner spaces included, even though the rest is
  // written compactly.
  j["raw"] = json::Raw(std::string_view(R"({ "x" : [1, 2] })"));
  j["arr"] = Json::array();
  EXPECT_EQ(json::Dump(j),
            R"({"b":1,"a":1,"f":0.1,"big":1e+21,"s":"bad)" "\xEF\xBF\xBD" R"(utf\n\u0001","raw":{ "x" : [1, 2] },"arr":[]})");
  Json k = Json::object();
  k["a"] = Json::object();
  k["b"] = Json::array({1, "x"});
  // Empty containers stay on one line even in indented output.
  EXPECT_EQ(json::Dump(k, 2), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(json::Dump(Json(123456789.0)), "123456789");
  EXPECT_EQ(json::Dump(Json(1e-7)), "1e-07");
}

TEST(Json, ParseReportsErrorsWithoutThrowing) {
  EXPECT_EQ(json::Parse("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(json::Parse("{\"a\":").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(json::Parse("xyz").error().message(), "invalid character 'x' looking for beginning of value");
  // A stray byte inside a string does not fail the parse; it is replaced, as SanitizeUTF8 would
  // do.
  auto ok = json::Parse("{\"s\":\"a\xFF\"}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["s"], "a\xEF\xBF\xBD");
}

// Half a surrogate pair reads as U+FFFD; whole pairs, escaped backslashes and the rest
// of the text are read as written.
TEST(Json, ParseReadsALoneSurrogateAsReplacement) {
  const std::string fffd = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
  struct Case {
    const char* text;  // the JSON string literal, quotes included
    std::string want;
  };
  // A high surrogate pairs only with a low one right after it. In D83D D83D DE00 the first is
  // alone and the second pairs, which gives U+FFFD and then the emoji; an x in between leaves both
  // halves alone.
  const Case cases[] = {
      {R"("cut \ud83d")", "cut " + fffd},
      {R"("\ud83d\ude00")", grin},
      {R"("\uDC00 low first")", fffd + " low first"},
      {R"("\ud83d\ud83d\ude00")", fffd + grin},
      {R"("\ud83dx\ude00")", fffd + "x" + fffd},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\"\ud83d")", "\"" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = json::Parse(std::string(R"({"k":)") + c.text + "}");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ((*parsed)["k"], c.want);
  }
  // In a key, for the tree and for the member scan alike; a malformed escape still fails.
  const std::string keyed = R"({"a\udc00":1})";
  auto tree = json::Parse(keyed);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->contains("a" + fffd));
  // The member scan decodes keys, although it hands values back as raw text.
  auto members = json::ObjectMembers(keyed);
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].first, "a" + fffd);
  EXPECT_FALSE(json::Parse(R"(["\ud83d\u12"])"));
}

// Values come back byte for byte: the double space inside payload is kept, the blanks around the
// value are not. Keys lose their quotes, while string values keep them.
TEST(Json, RawMembersKeepBytes) {
  std::string text = R"({"id": 0, "payload" : {"b": 2,  "a":[1 ,2]} , "t":"x"})";
  auto m = json::ObjectMembers(text);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[1].first, "payload");
  EXPECT_EQ((*m)[1].second, R"({"b": 2,  "a":[1 ,2]})");
  EXPECT_EQ(json::RawMember(text, "t").value(), "\"x\"");
  // The bracket inside the string must not close the array, or the second element would be cut
  // short.
  auto a = json::ArrayElements(R"([ 1, {"a":"]"} ,"x" ])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ((*a)[1], R"({"a":"]"})");
  EXPECT_FALSE(json::ObjectMembers("{\"a\":1"));
}

// Keys match by exact case unless the last argument asks for folding. 2.0 is accepted as the
// integer 2, and the list getter skips the element that is not a string.
TEST(Json, GettersTolerateMissingAndFoldCase) {
  auto j = json::Parse(R"({"Name":"x","n":2.0,"b":true,"l":["a",1,"b"]})").value();
  EXPECT_EQ(json::GetString(j, "name"), "");
  EXPECT_EQ(json::GetString(j, "name", "", true), "x");
  EXPECT_EQ(json::GetInt(j, "n"), 2);
  EXPECT_TRUE(json::GetBool(j, "b"));
  EXPECT_EQ(json::GetStringList(j, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json::GetInt(j, "missing", 7), 7);
}

// Numbers beyond the 64-bit range (an MCP server's error code of 1e30) saturate instead
// of wrapping to the other end.
TEST(Json, GetIntSaturatesOutsideTheRange) {
  // 9223372036854775808 is 2^63, one more than INT64_MAX, while its negative is exactly INT64_MIN.
  // 18446744073709551615 is the largest unsigned 64-bit value and would read as -1 if its bits
  // were reinterpreted. Fractions are cut toward zero, so -2.9 gives -2.
  const std::pair<const char*, int64_t> cases[] = {
      {"1e30", INT64_MAX},
      {"-1e30", INT64_MIN},
      {"9223372036854775808.0", INT64_MAX},
      {"-9223372036854775808.0", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {"-2.9", -2},
      {"-32601", -32601},
  };
  for (const auto& [text, want] : cases) {
    auto j = json::Parse(std::string(R"({"code":)") + text + "}").value();
    EXPECT_EQ(json::GetInt(j, "code"), want) << text;
  }
}

TEST(TimeAndDigest, Formats) {
  using namespace std::chrono;
  // Zero units are dropped in front but kept behind, so 120s is 2m0s. Below a second the unit
  // shrinks to fit: 1500ns is 1.5 microseconds.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},          {500ms, "500ms"},        {1500ms, "1.5s"},  {120s, "2m0s"},
               {3723s, "1h2m3s"},    {1500ns, "1.5\u00b5s"},  {7ns, "7ns"},      {-2s, "-2s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  // The timeline's and the command line's milliseconds.
  const std::pair<int64_t, const char*> ms_cases[] = {
      {-5, "0ms"},      {0, "0ms"},        {250, "250ms"},      {999, "999ms"},         {1000, "1s"},
      {1001, "1.001s"}, {1240, "1.24s"},   {1500, "1.5s"},      {60000, "1m0s"},        {61000, "1m1s"},
      {3600000, "1h0m0s"}, {3723004, "1h2m3.004s"}, {INT64_MAX, "2562047788015h12m55.807s"}};
  // Negative values show as 0ms. The largest input would overflow if the milliseconds were first
  // turned into 64-bit nanoseconds.
  for (auto [ms, want] : ms_cases) EXPECT_EQ(FormatTimelineDuration(ms), want) << ms;
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Splitting the input, even with an empty piece, must not change the digest.
  Sha1Stream pieces;
  for (std::string_view p : {"a", "", "bc"}) pieces.Update(p);
  EXPECT_EQ(HexEncode(pieces.Finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  auto u = NewUUID();
  EXPECT_EQ(u.size(), 36u);
  // Character 14 is the version digit: eight digits, a hyphen, four digits and a hyphen come
  // before it.
  EXPECT_EQ(u[14], '4');
  EXPECT_EQ(FormatRFC3339UTC(FromUnixMilli(0)), "1970-01-01T00:00:00Z");
  std::string b;
  ASSERT_TRUE(Base64Decode(Base64Encode("hello!?"), b));
  EXPECT_EQ(b, "hello!?");
}

// Error offsets count input bytes from zero. QUI ends where its padding should stand, so the
// offset is its length, 3; in QQ==QUJD it is 2, the first padding sign, because padding may only
// end the text.
TEST(Digest, StrictBase64TakesOnlyPaddedStandardText) {
  struct Case {
    std::string in;
    std::string want;   // decoded, when it decodes
    std::string error;  // else the error
  } cases[] = {
      {"", "", ""},
      {"QUI=", "AB", ""},
      {"QQ==", "A", ""},
      {"QUJD", "ABC", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"QUI", "", "illegal base64 data at input byte 3"},
      {"AA-_", "", "illegal base64 data at input byte 2"},
      {"QU=I", "", "illegal base64 data at input byte 2"},
      {"Q===", "", "illegal base64 data at input byte 1"},
      {"QQ==QUJD", "", "illegal base64 data at input byte 2"},
      {"QUJ\nQUJD", "", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    // Decoded bytes are appended to what the output already holds, and a failure leaves it as it
    // was. The starting text makes both visible.
    std::string out = "kept";
    auto st = Base64DecodeStrict(c.in, out);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.in << ": " << st.error().message();
      EXPECT_EQ(out, "kept" + c.want) << c.in;
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), c.error) << c.in;
      EXPECT_EQ(out, "kept") << c.in;
    }
  }
}

// Bytes that form no valid character pass through unchanged, where SanitizeUTF8 would replace
// them.
TEST(Text, LowerUTF8FoldsEveryScriptAndKeepsStrayBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"MiXeD ASCII 42", "mixed ascii 42"},
      {"ПРИВЕТ Мир", "привет мир"},
      {"ÉCOLE Straße", "école straße"},
      {std::string("A\xff") + "B", std::string("a\xff") + "b"},
      {std::string("\xd0"), std::string("\xd0")},  // a cut two-byte letter stays as it was
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane::base::LowerUTF8(c.in), c.want) << c.in;
}

// The scan stops at the first '"', '\\' or byte below 0x20 wherever it stands in the
// blocks the scan takes at once, and never at other bytes (0x20, 0x7F, UTF-8, 0xFF).
TEST(Json, PlainStringBytesStopsAtTheFirstByteAReaderMustSee) {
  const std::string plain = "abc \x7f\xc3\xa9\xe2\x82\xac\xff~ xyz";
  // Lengths on both sides of 8, 16 and 32 exercise whole blocks as well as the leftover bytes
  // behind them.
  for (size_t len : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 47, 100}) {
    std::string text;
    while (text.size() < len) text += plain;
    text.resize(len);
    EXPECT_EQ(json::PlainStringBytes(text), len) << len;
    EXPECT_EQ(json::ScanPlainRun(text).ascii, len <= 5) << len;  // the first non-ASCII byte is the sixth
    // Only bytes before the stop count for the ascii flag. Here the accented letter precedes the
    // quote and clears it; on the next line it follows the quote and must not, even if one block
    // holds both.
    EXPECT_TRUE(json::ScanPlainRun(std::string(len, 'a') + "\xc3\xa9\"").ascii == false);
    EXPECT_TRUE(json::ScanPlainRun(std::string(len, 'a') + "\"\xc3\xa9").ascii);
    for (char stop : {'"', '\\', '\n', '\x00', '\x1f'}) {
      // Steps of 5 vary the place within a block: at length 100 the 20 positions hit all 16
      // remainders modulo 16.
      for (size_t at = 0; at < len; at += 5) {
        std::string t = text;
        t[at] = stop;
        if (at + 1 < len) t[at + 1] = '"';  // a later stop does not matter
        EXPECT_EQ(json::PlainStringBytes(t), at) << len << " " << at << " " << int(stop);
      }
    }
  }
}

// IndentPlain must give, byte for byte, what Parse followed by Dump gives. A key may repeat in
// separate objects, as in the last text.
TEST(Json, IndentPlainWritesWhatTheTreeWrites) {
  const char* plain[] = {
      R"({"id":"cli-1-1","type":"health_check","payload":{"status":"ok","clients":3,"up":true,"x":null}})",
      " [ 1 , -2 ,\t0,\r\n123456789012345678, -123456789012345678 ] ",
      R"({"a":{},"b":[],"c":[[],{}],"d":[{"e":[false]}],"A":"a / b"})",
      R"({"empty":"","sp":"  x  ","key with spaces":"~"})",
      "\"just text\"", "17", "-3", "0", "true", "null", "[{\"a\":1},{\"a\":1}]",
  };
  for (const char* text : plain) {
    auto tree = json::Parse(text);
    ASSERT_TRUE(tree.has_value()) << text;
    for (int indent : {-1, 0, 2, 4}) {
      auto got = json::IndentPlain(text, indent);
      ASSERT_TRUE(got.has_value()) << text << " indent " << indent;
      EXPECT_EQ(*got, json::Dump(*tree, indent)) << text;
    }
  }
  // Left to the tree: what it writes differently from the text, and what is no JSON.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // Several of these are valid JSON that Dump would write otherwise: 1.0 comes out as 1, and an
  // escaped letter as the letter itself. The 19-digit number is refused where 18 digits pass
  // above, and 65 levels of nesting where 64 pass below.
  const char* others[] = {
      R"({"a":"x\ny"})", R"({"a":"\u00e9"})", "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\x01\"}",
      R"({"a":1,"a":2})", "1.0", "1e3", "-0", "1234567890123456789", "01", "+1", "",
      "   ", "{", "[1,]", R"({"a":1,})", R"({"a" 1})", "[1] x", "tru", "truex", "{a:1}", "[1 2]",
      R"({"a":1}{"b":2})", "\"unterminated", deep.c_str(),
  };
  for (const char* text : others) EXPECT_FALSE(json::IndentPlain(text, 2).has_value()) << text;
  const std::string deep_enough = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(json::IndentPlain(deep_enough, -1), deep_enough);

  // The top-level members, as raw text; none for another document or a refused one.
  json::PlainMembers members;
  ASSERT_TRUE(json::IndentPlain(R"( {"id" : "cli-1-1", "n":[1, {"id":2}] ,"e":""} )", 2, &members));
  EXPECT_EQ(members, (json::PlainMembers{{"id", "\"cli-1-1\""}, {"n", "[1, {\"id\":2}]"}, {"e", "\"\""}}));
  // The same members object is passed again, so the call has to clear what the last one left in
  // it.
  ASSERT_TRUE(json::IndentPlain("[1]", 2, &members));
  EXPECT_TRUE(members.empty());
  // Member a is read before 1.5 causes the refusal, and it must not remain in the result.
  EXPECT_FALSE(json::IndentPlain(R"({"a":1,"b":1.5})", 2, &members));
  EXPECT_TRUE(members.empty());
}
