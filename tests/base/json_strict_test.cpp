/*
 * Checks strict and tolerant JSON reading, and the writing of records, on small sample types. A
 * strict read goes through a Reader, which walks the parsed tree, keeps the path of the value at
 * hand and holds on to the first wrong type it meets, so ok() has to be asked before the output is
 * used. A member list names each key once and serves both directions: writing, and either strict
 * or tolerant reading. The tables compare exact text, so error paths, key order and the spacing of
 * raw values all count.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_strict.hpp"

namespace sample {

using quorvane::base::Json;
using quorvane::base::RawJson;
using quorvane::base::json::Reader;

// Used as a list element and as an optional object in both Doc and Entry. The equality lets a test
// compare a whole element, such as a null array element against Item{}.
struct Item {
  std::string name;
  int64_t n = 0;
  std::vector<std::string> tags;
  bool operator==(const Item&) const = default;
};

// Has one field for each shape the strict reader is tried on. The title starts non-empty so that a
// null which leaves a field alone can be told from one which clears it.
struct Doc {
  std::string title = "default";
  bool on = false;
  double ratio = 0;
  std::vector<Item> items;
  std::optional<Item> main;
  std::map<std::string, std::string> env;
  std::optional<std::vector<int64_t>> ids;
  // Read from a parsed tree, this holds the value written out again in compact form, not the bytes
  // of the input.
  RawJson extra;
};

// No test calls this directly: the reader comes here for each element of a list and for an
// optional object, with the path already extended to that element.
void Read(Reader& r, const Json& j, Item& v) {
  r.Field(j, "name", v.name);
  r.Field(j, "n", v.n);
  r.Field(j, "tags", v.tags);
}

// The fields are asked for without a check in between, since calls after a failure do not replace
// the first error. The order of these lines therefore decides which of two bad fields is named.
void Read(Reader& r, const Json& j, Doc& v) {
  r.Field(j, "title", v.title);
  r.Field(j, "on", v.on);
  r.Field(j, "ratio", v.ratio);
  r.Field(j, "items", v.items);
  r.Field(j, "main", v.main);
  r.Field(j, "env", v.env);
  r.Field(j, "ids", v.ids);
  r.Field(j, "extra", v.extra);
}

// A record written and read through one member list.
struct Entry {
  std::string id;
  std::string note;
  int64_t count = 0;
  double score = 0;
  bool done = false;
  std::vector<std::string> tags;
  std::vector<Item> items;
  // Same type as items but listed with OrNull, so the two rules can be compared on equal values:
  // an empty items loses its key, an empty required becomes null.
  std::vector<Item> required;
  std::optional<Item> main;
  // Optional, so that a present false and an absent value differ: IfSet writes the first and drops
  // the second.
  std::optional<bool> flag;
  std::optional<std::vector<int64_t>> ids;
  std::map<std::string, std::string> env;
  RawJson input;
  bool operator==(const Entry&) const = default;
};

// Writes the name alone, so the items in the round-trip samples below set nothing else; an n or a
// tag would not come back.
Json ToJson(const Item& v) {
  Json j = Json::object();
  j["name"] = v.name;
  return j;
}

// The order here is the key order of the output and also the order in which a strict read looks
// for errors. Always on the optional ids gives null when it is absent and [] when it holds an
// empty list; an empty raw input is written as null too.
QV_JSON_RECORD(Entry, [](auto& f, auto& v) {
  f.Always("id", v.id);
  f.IfSet("note", v.note);
  f.IfSet("count", v.count);
  f.IfSet("score", v.score);
  f.Always("done", v.done);
  f.IfSet("tags", v.tags);
  f.IfSet("items", v.items);
  f.OrNull("required", v.required);
  f.IfSet("main", v.main);
  f.IfSet("flag", v.flag);
  f.Always("ids", v.ids);
  f.IfSet("env", v.env);
  f.Always("input", v.input);
})

}  // namespace sample

namespace {

using namespace quorvane::base;

// Reads `text` as a sample document under `root`.
json::Reader ReadDoc(const std::string& text, sample::Doc& out, std::string root = {}) {
  auto j = json::Parse(text);
  // An EXPECT, because ASSERT macros return without a value and cannot be used in a function that
  // returns one. The condition below keeps a failed parse from being dereferenced.
  EXPECT_TRUE(j) << text;
  // The root becomes the front of each error path: with "payload" a bad top level reads "payload:
  // expected object", with an empty root just "expected object".
  json::Reader r(std::move(root));
  if (j) r.Document(*j, out);
  return r;
}

}  // namespace

// Indexes in a path count from zero, so a bad n in the second item is items[1].n. An integer field
// refuses 1.5, and also 18446744073709551615, which is above the int64_t maximum, instead of
// rounding or wrapping it.
TEST(JsonReader, FirstBadFieldIsNamedByItsPath) {
  struct Case {
    std::string text;
    std::string root;
    std::string message;
    // What was found in place of the expected type. A number is shown with its value, as in
    // "number 1.5", while a string is shown by its kind alone.
    std::string got;
  } cases[] = {
      {R"({"title":5})", "", "title: expected string", "number 5"},
      {R"({"on":"yes"})", "", "on: expected bool", "string"},
      {R"({"ratio":[]})", "", "ratio: expected number", "array"},
      {R"({"items":[{"name":"a"},{"name":"b","n":1.5}]})", "", "items[1].n: expected integer", "number 1.5"},
      {R"({"items":[{"n":18446744073709551615}]})", "", "items[0].n: expected integer", "number 18446744073709551615"},
      {R"({"items":[{},{"tags":["x",3]}]})", "", "items[1].tags[1]: expected string", "number 3"},
      {R"({"items":[1]})", "", "items[0]: expected object", "number 1"},
      {R"({"items":{}})", "", "items: expected array", "object"},
      {R"({"main":[]})", "", "main: expected object", "array"},
      {R"({"env":{"A":"1","B":false}})", "", "env.B: expected string", "bool"},
      {R"({"ids":[1,"2"]})", "", "ids[1]: expected integer", "string"},
      {R"({"items":[{"name":true}]})", "payload", "payload.items[0].name: expected string", "bool"},
      {R"([1,2])", "", "expected object", "array"},
      {R"("text")", "payload", "payload: expected object", "string"},
      // Reading stops at the first error: the later bad field is not reported.
      {R"({"title":1,"on":2})", "", "title: expected string", "number 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sample::Doc doc;
    auto r = ReadDoc(c.text, doc, c.root);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->Text(), c.message);
    EXPECT_EQ(r.error()->got, c.got);
    // The same failure is available as a status, whose message must match the reader's own text.
    auto st = r.status();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(r.path(), c.root) << "the path is restored after the error";
  }
}

// Null means different things by place. As a whole field it changes nothing; inside a list it
// still takes a slot, so [null,7] reads as {0,7}; as a map value it gives an empty string.
TEST(JsonReader, NullsMissingKeysCaseAndUnknownKeys) {
  sample::Doc doc;
  // Set before the read to show that a map field is added to, not replaced.
  doc.env["KEEP"] = "k";
  auto r = ReadDoc(R"({"TITLE":"upper","title":"exact","On":true,"ratio":2,"unknown":{"x":[1]},)"
                   R"("items":[null,{"NAME":"b","tags":[null,"t"]}],"main":null,"env":{"A":null,"B":"b"},)"
                   R"("ids":[null,7],"extra":{ "a" : [1, 2] }})",
                   doc);
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_TRUE(r.status());
  EXPECT_EQ(doc.title, "exact") << "an exact key wins over one equal ignoring case";
  EXPECT_TRUE(doc.on);
  EXPECT_EQ(doc.ratio, 2.0) << "an integer reads as a number";
  ASSERT_EQ(doc.items.size(), 2u);
  EXPECT_EQ(doc.items[0], sample::Item{});
  EXPECT_EQ(doc.items[1], (sample::Item{"b", 0, {"", "t"}}));
  EXPECT_FALSE(doc.main.has_value());
  EXPECT_EQ(doc.env, (std::map<std::string, std::string>{{"A", ""}, {"B", "b"}, {"KEEP", "k"}}));
  EXPECT_EQ(doc.ids, (std::vector<int64_t>{0, 7}));
  EXPECT_EQ(doc.extra.text, R"({"a":[1,2]})");

  sample::Doc untouched;
  r = ReadDoc(R"({"title":null,"items":null,"ids":null})", untouched);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(untouched.title, "default") << "null leaves the field alone";
  EXPECT_TRUE(untouched.items.empty());
  EXPECT_FALSE(untouched.ids.has_value());
}

TEST(JsonReader, ObjectAndListCallbacksExtendThePath) {
  auto j = json::Parse(R"({"data":[{"pricing":{"prompt":"0"}},null,{"pricing":{"prompt":0}}]})");
  ASSERT_TRUE(j);
  json::Reader r;
  std::vector<std::string> prompts;
  int elements = 0;
  // List adds the key and index to the path and Object adds its own key, so the innermost Field
  // names just "prompt" and the error still reads data[2].pricing.prompt.
  r.List(*j, "data", [&](const Json& e) {
    ++elements;
    // Null elements reach the callback as well, so it has to skip them itself before asking for an
    // object.
    if (e.is_null() || !r.ExpectObject(e)) return;
    std::string p;
    r.Object(e, "pricing", [&](const Json& pricing) { r.Field(pricing, "prompt", p); });
    prompts.push_back(p);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "data[2].pricing.prompt: expected string");
  EXPECT_EQ(elements, 3);
  // The third element is here although its prompt failed: the callback runs on after the error and
  // pushes the still empty p. The null element returned before the push.
  EXPECT_EQ(prompts, (std::vector<std::string>{"0", ""}));
}

TEST(JsonRecord, OneMemberListWritesAndReads) {
  using sample::Entry;
  // Holds the values most easily lost or changed: a present false, a present empty list, a map
  // given out of key order and raw text with uneven spacing.
  Entry full{.id = "e1",
             .note = "n",
             .count = 3,
             .score = 0.5,
             .done = true,
             .tags = {"a", "<b>"},
             .items = {{.name = "x"}},
             .required = {{.name = "y"}},
             .main = sample::Item{.name = "m"},
             .flag = false,
             .ids = std::vector<int64_t>{},
             .env = {{"B", "2"}, {"A", "1"}},
             .input = RawJson{R"({"z": 1,  "a":[true]})"}};
  struct Case {
    const char* name;
    Entry value;
    std::string text;
  } cases[] = {
      // Empty, zero and absent members are left out; Always keys stay, OrNull as null.
      {"empty", Entry{}, R"({"id":"","done":false,"required":null,"ids":null,"input":null})"},
      // Every member in list order; a raw value verbatim, a map in key order, a present
      // false and an empty present list written.
      {"full", full,
       R"({"id":"e1","note":"n","count":3,"score":0.5,"done":true,"tags":["a","<b>"],"items":[{"name":"x"}],)"
       R"("required":[{"name":"y"}],"main":{"name":"m"},"flag":false,"ids":[],"env":{"A":"1","B":"2"},)"
       R"("input":{"z": 1,  "a":[true]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Dump(ToJson(c.value)), c.text);
    auto doc = json::Parse(c.text);
    ASSERT_TRUE(doc);
    Entry back;
    json::Reader r;
    r.Document(*doc, back);
    ASSERT_TRUE(r.ok()) << r.error()->Text();
    Entry want = c.value;
    // Key order survives the parse, z still before a, but spacing does not. An empty input needs
    // no change, as it is written as null and reads back empty.
    if (!want.input.empty()) want.input = RawJson{R"({"z":1,"a":[true]})"};  // a parsed tree keeps no bytes
    EXPECT_EQ(back, want);
  }

  // The reader of the list is the strict reader: the first wrong type in list order is
  // named, and reading stops there.
  auto bad = json::Parse(R"({"env":5,"id":"e","items":[{"name":1}]})");
  ASSERT_TRUE(bad);
  Entry e;
  json::Reader r;
  r.Document(*bad, e);
  ASSERT_FALSE(r.ok());
  // In the text env comes first, but the list asks for id, then items, then env. So id is already
  // filled when the bad name ends the read, and env is not reported.
  EXPECT_EQ(r.error()->Text(), "items[0].name: expected string");
  EXPECT_EQ(e.id, "e");
}

namespace tolerant {

// The name and count start at values no case expects, so a member the tolerant read left untouched
// would show up in the comparison.
struct Server {
  std::string name = "preset";
  int count = 7;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const Server&) const = default;
};

// A plain generic callable, handed to both ReadTolerant and Write. Whether a key is Always, IfSet
// or OrNull matters for writing; in the tolerant cases below a bad value reads as empty under each
// of them.
constexpr auto kServerFields = [](auto& f, auto& v) {
  f.Always("name", v.name);
  f.IfSet("count", v.count);
  f.IfSet("ratio", v.ratio);
  f.IfSet("on", v.on);
  f.OrNull("args", v.args);
  f.IfSet("env", v.env);
};

}  // namespace tolerant

// Numbers are cut to fit an int, so 2.9 gives 2, but kinds are not converted: the string "2" gives
// 0 and the number 1 does not turn a bool on. A list drops elements that are not strings, where
// the strict reader keeps a null as an empty one and fails on a number.
TEST(JsonRecord, TolerantReadingNeverFails) {
  using tolerant::Server;
  struct Case {
    const char* name;
    std::string text;
    Server want;
  } cases[] = {
      {"every member", R"({"name":"a","count":2.9,"ratio":1,"on":true,"args":["x"],"env":{"K":"v"}})",
       Server{"a", 2, 1.0, true, {"x"}, {{"K", "v"}}}},
      // Wrong types, missing keys and keys of another case read as empty or zero: the
      // record's own defaults do not survive, as with the Get* helpers.
      {"wrong types", R"({"name":5,"count":"2","ratio":"x","on":1,"args":"x","env":[]})",
       Server{"", 0, 0, false, {}, {}}},
      {"keys match exactly", R"({"NAME":"a","Count":2})", Server{"", 0, 0, false, {}, {}}},
      {"lists and maps keep their texts", R"({"args":["a",1,null,"b"],"env":{"A":"1","B":2}})",
       Server{"", 0, 0, false, {"a", "b"}, {{"A", "1"}}}},
      {"not an object", R"([1,2])", Server{"", 0, 0, false, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::Parse(c.text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::ReadTolerant<Server>(*doc, tolerant::kServerFields), c.want);
  }
  // The same list writes: an empty list as null.
  EXPECT_EQ(json::Dump(json::Write(Server{"a", 0, 0, false, {}, {}}, tolerant::kServerFields)),
            R"({"name":"a","args":null})");
}
