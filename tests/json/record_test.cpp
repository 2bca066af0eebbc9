/*
 * Exercises the declarative JSON records on small local types, so the rules are tested apart from
 * the real payloads. A type lists its fields in json_record, and from_text, from_value, to_value
 * and to_compact work from that list. The field options decide what happens when a member is
 * absent, empty or repeated. The later tests cover the value layer beneath: strict parsing,
 * repeated keys, layout and equality.
 */
#include <gtest/gtest.h>

#include "kiv/json/record.hpp"

namespace kiv::json {
namespace {

enum class Mode { Viewer, Control, Take };
// Found through its argument's type; the parameter is unnamed because its value isn't used. The
// order of the list is also the order of names in the "expected one of" message.
constexpr auto json_enum(Mode) {
  return enum_def<Mode>("Mode", {{Mode::Viewer, "viewer"}, {Mode::Control, "control"}, {Mode::Take, "take"}});
}

struct Inner {
  std::string name;
  static constexpr auto json_record = record<Inner>("Inner", field("name", &Inner::name));
};

// One member for each kind of value and option. A plain field such as id must be present, Default
// keeps the initializer when the key is absent, an optional may be absent without any option, and
// OmitNone also leaves an empty optional out of the output.
struct Sample {
  uint64_t id = 0;
  std::string text;
  std::optional<uint64_t> op_id;
  // The initializer doubles as the JSON default, so changing it changes what an absent key means.
  bool ack = true;
  std::vector<std::string> tags;
  uint16_t rows = 0;
  int32_t code = 0;
  Mode mode = Mode::Control;
  std::optional<Inner> inner;
  static constexpr auto json_record = record<Sample>("Sample",
      field("id", &Sample::id),
      field("text", &Sample::text),
      field("op_id", &Sample::op_id),
      field("ack", &Sample::ack, Default),
      field("tags", &Sample::tags, Default),
      field("rows", &Sample::rows, Default),
      field("code", &Sample::code, Default),
      field("mode", &Sample::mode, Default),
      field("inner", &Sample::inner, OmitNone));
};

struct One {
  uint64_t session_id = 0;
  static constexpr auto json_record = record<One>("One", field("session_id", &One::session_id));
};

// Covers the three ways to hold free-form objects: a raw value, a map in arrival order and a map
// sorted by key.
struct Holder {
  Value addr;
  OrderedMap<std::string> env;
  std::map<std::string, uint64_t> sorted;
  static constexpr auto json_record = record<Holder>("Holder",
      field("addr", &Holder::addr, Default),
      field("env", &Holder::env, Default),
      field("sorted", &Holder::sorted, Default));
};

// A payload kept as read for the record it is later read as.
struct Carrier {
  // KeepRepeats stops the usual folding of repeated keys, so the record read later can still see
  // them.
  Value payload;
  static constexpr auto json_record = record<Carrier>("Carrier", field("payload", &Carrier::payload, KeepRepeats));
};

// A repeated known field is refused, while a repeated unknown one is skipped. Integers stop at
// 18446744073709551615: the next number is read as floating point, so it fails as a wrong type and
// not as out of range. -0 is floating point as well. Nine positions are allowed, so ten elements
// are too many, but two are enough because the rest may be absent.
TEST(Record, ReaderTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"id":1,"text":"x"})", nullptr},
      {R"({"text":"x","id":1,"unknown":[1,{"a":2}],"unknown":3})", nullptr},
      {R"({"id":1,"id":2,"text":"x"})", "duplicate field `id`"},
      {R"({"text":"x"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":-1,"text":"x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":-0,"text":"x"})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"id":1.0,"text":"x"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":1e2,"text":"x"})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"id":1.5,"text":"x"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":18446744073709551615,"text":"x"})", nullptr},
      {R"({"id":18446744073709551616,"text":"x"})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"id":"1","text":"x"})", "invalid type: string \"1\", expected u64"},
      {R"({"id":1,"text":null})", "invalid type: null, expected a string"},
      {R"({"id":1,"text":"x","op_id":null})", nullptr},
      {R"({"id":1,"text":"x","ack":null})", "invalid type: null, expected a boolean"},
      {R"({"id":1,"text":"x","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":1,"text":"x","tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":1,"text":"x","rows":65535})", nullptr},
      {R"({"id":1,"text":"x","rows":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":1,"text":"x","code":-1})", nullptr},
      {R"({"id":1,"text":"x","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":1,"text":"x","mode":"Take"})", "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {R"({"id":1,"text":"x","mode":null})", "invalid type: null, expected enum Mode"},
      {R"({"id":1,"text":"x","inner":{}})", "missing field `name`"},
      {R"({"id":1,"text":"x","inner":true})", "invalid type: boolean `true`, expected struct Inner"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"([1,"x"])", nullptr},
      {R"([1])", "invalid length 1, expected struct Sample with 9 elements"},
      {R"([1,"x",null,true,[],0,0,"take",null,5])", "invalid length 10, expected fewer elements in array"},
      {"\xEF\xBB\xBF{\"id\":1,\"text\":\"x\"}", "unexpected byte order mark"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Sample>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error());
    } else {
      // ASSERT is needed because error() on a successful result isn't allowed.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Record, DefaultsAndPositionalValues) {
  auto r = from_text<Sample>(R"([7,"hi"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->text, "hi");
  EXPECT_FALSE(r->op_id);
  EXPECT_TRUE(r->ack);
  EXPECT_EQ(r->mode, Mode::Control);
  // The wording changes with the count: "1 element" here, "9 elements" for Sample.
  auto one = from_text<One>("[]");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "invalid length 0, expected struct One with 1 element");
}

TEST(Record, WritesEveryMemberInOrder) {
  Sample s;
  s.id = 3;
  s.text = "t";
  // Both optionals are empty, yet op_id is written as null and inner is missing: that is the
  // difference OmitNone makes.
  EXPECT_EQ(to_compact(s),
            R"({"id":3,"text":"t","op_id":null,"ack":true,"tags":[],"rows":0,"code":0,"mode":"control"})");
  s.inner = Inner{"n"};
  s.op_id = 9;
  EXPECT_EQ(to_compact(s),
            R"({"id":3,"text":"t","op_id":9,"ack":true,"tags":[],"rows":0,"code":0,"mode":"control","inner":{"name":"n"}})");
  // The round trip goes through a Value, without any text in between.
  auto back = from_value<Sample>(to_value(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->inner->name, "n");
}

// A repeated key keeps its first place but takes its last value: b stays ahead of a and ends up as
// 3. The std::map comes out in key order instead, so z moves behind a.
TEST(Record, GenericValuesAndMapsKeepTheLastOfARepeatedKey) {
  auto r = from_text<Holder>(R"({"addr":{"b":1,"a":2,"b":3},"env":{"Z":"1","A":"2","Z":"3"},"sorted":{"z":1,"a":2}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(write_compact(r->addr), R"({"b":3,"a":2})");
  EXPECT_EQ(write_compact(to_value(r->env)), R"({"Z":"3","A":"2"})");
  EXPECT_EQ(write_compact(to_value(r->sorted)), R"({"a":2,"z":1})");
}

// session_id is known to One, so its repeat is refused; x is unknown, so its repeat does no harm.
// Without KeepRepeats the first payload would read with the later value.
TEST(Record, AKeptValueLetsItsRecordRefuseARepeatedField) {
  auto carried = from_text<Carrier>(R"({"payload":{"session_id":1,"x":0,"session_id":2,"x":1}})");
  ASSERT_TRUE(carried) << carried.error();
  auto one = from_value<One>(carried->payload);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "duplicate field `session_id`");
  auto unknown_twice = from_text<Carrier>(R"({"payload":{"session_id":1,"x":0,"x":1}})");
  ASSERT_TRUE(unknown_twice);
  EXPECT_EQ(from_value<One>(unknown_twice->payload).value().session_id, 1u);
}

TEST(Value, RepeatedKeyFindsTheFirstKeyNamedTwiceAtAnyDepth) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"([1,"a",{"a":{"a":1}}])", std::nullopt},
      {R"({"a":1,"b":2,"a":3})", "a"},
      {R"({"env":{"A":"first","A":"second"}})", "A"},
      {R"({"addr":{"id":"x","addrs":[{"ip":1},{"ip":2,"port":3,"ip":4}]}})", "ip"},
      {R"({"z":{"y":1,"y":2},"x":1,"x":2})", "x"},  // an object's own keys before what it holds
      {R"({"a":{"a":1},"b":{"a":2}})", std::nullopt},  // one key in two objects is no repeat
  };
  for (const auto& c : cases) {
    // parse_raw is needed here because parse folds repeats away, as the last check of this test
    // shows.
    auto v = parse_raw(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(repeated_key(*v), c.key) << c.text;
  }
  EXPECT_EQ(repeated_key(parse(R"({"a":{"b":1,"b":2}})").value()), std::nullopt) << "a parsed value has no repeats";
}

// to_compact has no error result, so text that isn't UTF-8 raises BrokenInvariant, whose message
// starts with the record's name.
TEST(Record, UnwritableStringIsABrokenInvariant) {
  Inner bad{"\xff"};
  try {
    (void)to_compact(bad);
    // Reached when nothing was thrown; without it a silent success would pass.
    FAIL() << "expected a broken invariant";
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(e.message(), "Inner serializes");
  }
}

TEST(Value, StrictParsing) {
  // The brackets balance, so depth is the one reason to refuse: 129 levels fail and 128 parse.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(parse(deep));
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_FALSE(parse("{} x"));
  EXPECT_FALSE(parse("\"\xff\""));
  // A lone half of a surrogate pair has no UTF-8 form.
  EXPECT_FALSE(parse(R"("\ud800")"));
  EXPECT_FALSE(parse("\xEF\xBB\xBF{}"));
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v), R"({"a":2})");
}

// Empty containers stay on one line, and the control character is escaped while the slash and é
// are written as they are. equal_unordered ignores the order of keys at both levels, but the order
// of array elements still counts.
TEST(Value, PrettyLayoutAndUnorderedEquality) {
  auto v = parse(R"({"a":[],"b":{},"c":[1,"\u0001/é"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    \"\\u0001/é\"\n  ]\n}");
  EXPECT_TRUE(equal_unordered(*parse(R"({"x":1,"y":{"p":[1,2],"q":null}})"),
                              *parse(R"({"y":{"q":null,"p":[1,2]},"x":1})")));
  EXPECT_FALSE(equal_unordered(*parse(R"({"p":[1,2]})"), *parse(R"({"p":[2,1]})")));
}

}  // namespace
}  // namespace kiv::json
