#include "base/record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvim::json {
namespace {

enum class Role : std::uint8_t { founder, member, observer };

struct Inner {
  std::string id;
  std::optional<double> weight;
  UtcTime at;
  Value envelope;
  std::optional<std::vector<std::string>> subjects;
  std::optional<std::uint8_t> rule;
  std::string scope;
  std::string hash;
  std::optional<UtcTime> promoted_at;
};

struct SignedInner {
  Inner inner;
};

struct Holder {
  std::string key_id;
  Role role = Role::member;
  std::uint32_t count = 0;
  Usize size;
  bool flag = false;
  Bytes raw;
  Base64Bytes b64;
  std::optional<std::string> note;  // nullable: the array form must hold it
};

}  // namespace

template <>
struct EnumNames<Role> {
  static constexpr std::string_view names[] = {"founder", "member", "observer"};
};

template <>
struct RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{
      field::required("id", &Inner::id),
      field::optional("weight", &Inner::weight),
      field::required("at", &Inner::at),
      field::required("envelope", &Inner::envelope),
      field::defaulted("subjects", &Inner::subjects),
      field::optional("rule", &Inner::rule),
      field::defaulted("scope", &Inner::scope, [] { return std::string("federation"); }),
      field::required("hash", &Inner::hash),
      field::optional("promoted_at", &Inner::promoted_at),
  };
};

template <>
struct RecordTraits<SignedInner> {
  static constexpr std::string_view name = "SignedInner";
  static constexpr auto fields = std::tuple{field::required("inner", &SignedInner::inner)};
};

template <>
struct RecordTraits<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{
      field::required("key_id", &Holder::key_id), field::required("role", &Holder::role),
      field::required("count", &Holder::count),   field::required("size", &Holder::size),
      field::required("flag", &Holder::flag),     field::required("raw", &Holder::raw),
      field::required("b64", &Holder::b64),       field::nullable("note", &Holder::note),
  };
};

namespace {

constexpr const char* kMinimal = R"({"id":"a1","at":"2026-03-01T10:00:00Z","envelope":{"b":1,"a":[null]},"hash":"h"})";

std::string wrap(std::string_view inner) { return "{\"inner\":" + std::string(inner) + "}"; }

std::string read_error(std::string_view text) {
  auto r = read_record<SignedInner>(text);
  if (r) return "OK";
  return r.error().text();
}

TEST(Record, ObjectFormSettlesAbsentKeys) {
  auto r = read_record<SignedInner>(wrap(kMinimal));
  ASSERT_TRUE(r) << r.error().text();
  const Inner& in = r->inner;
  EXPECT_EQ(in.id, "a1");
  EXPECT_FALSE(in.weight);
  EXPECT_EQ(in.at, *parse_rfc3339("2026-03-01T10:00:00Z"));
  EXPECT_EQ(to_compact_string(in.envelope), "{\"a\":[null],\"b\":1}");  // a tree keeps keys sorted
  EXPECT_FALSE(in.subjects);
  EXPECT_FALSE(in.rule);
  EXPECT_EQ(in.scope, "federation");
  EXPECT_EQ(in.hash, "h");
  EXPECT_FALSE(in.promoted_at);
}

TEST(Record, KeyOrderEscapesAndArrayFormGiveTheSameRecord) {
  auto a = read_record<SignedInner>(wrap(
      R"({"hash":"h","\u0069d":"a1","weight":1,"scope":"self","subjects":[],"rule":255,"at":"2026-03-01T10:00:00+02:00","envelope":null,"promoted_at":null})"));
  auto b = read_record<SignedInner>(
      R"([["a1",1.0,"2026-03-01 08:00:00Z",null,[],255,"self","h"]])");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  for (const Inner* in : {&a->inner, &b->inner}) {
    EXPECT_EQ(in->id, "a1");
    EXPECT_EQ(in->weight, 1.0);
    EXPECT_EQ(in->at, *parse_rfc3339("2026-03-01T08:00:00Z"));
    EXPECT_TRUE(in->envelope.is_null());
    ASSERT_TRUE(in->subjects);
    EXPECT_TRUE(in->subjects->empty());  // an empty list is not "no list"
    EXPECT_EQ(in->rule, 255);
    EXPECT_EQ(in->scope, "self");
    EXPECT_FALSE(in->promoted_at);
  }
}

TEST(Record, RefusalsCarryMessageAndPosition) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid length 0, expected struct SignedInner with 1 element at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct SignedInner at line 1 column 3"},
      {"{\"inner\":5}", "invalid type: integer `5`, expected struct Inner at line 1 column 10"},
      {"{}", "missing field `inner` at line 1 column 2"},
      {"{\"Inner\":{}}", "missing field `inner` at line 1 column 12"},
      {wrap(R"({"id":"a","id":"a"})"), "duplicate field `id` at line 1 column 23"},
      {wrap(R"({"rule":null,"rule":1})"), "duplicate field `rule` at line 1 column 28"},
      {wrap(R"({"hash":"h","envelope":1})"), "missing field `id` at line 1 column 34"},
      {wrap(R"({"id":"x","hash":"h","envelope":1})"), "missing field `at` at line 1 column 43"},
      {wrap(R"({"envelope":1,"id":"x","at":"2026-03-01T10:00:00Z"})"), "missing field `hash` at line 1 column 60"},
      {wrap(R"({"scope":null})"), "invalid type: null, expected a string at line 1 column 22"},
      {wrap(R"({"subjects":null})"), "invalid type: null, expected a sequence at line 1 column 25"},
      {wrap(R"({"weight":"1"})"), "invalid type: string \"1\", expected f64 at line 1 column 22"},
      {wrap(R"({"rule":256})"), "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {wrap(R"({"rule":-1})"), "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {wrap(R"({"rule":1.0})"), "invalid type: floating point `1.0`, expected u8 at line 1 column 20"},
      {wrap(R"({"rule":-0})"), "invalid type: floating point `-0.0`, expected u8 at line 1 column 19"},
      {wrap(R"({"rule":1e400})"), "number out of range at line 1 column 22"},
      {wrap(R"({"rule":"7"})"), "invalid type: string \"7\", expected u8 at line 1 column 20"},
      {wrap(R"({"rule":nul})"), "expected ident at line 1 column 21"},
      {wrap(R"({"at":"2026-03-01T10:00:00"})"), "premature end of input at line 1 column 36"},
      {wrap(R"({"at":1})"), "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line 1 column 16"},
      {wrap(kMinimal) + " x", "trailing characters at line 1 column 92"},
      {wrap(kMinimal) + ",", "trailing characters at line 1 column 91"},
      {"[[\"a\"]]", "invalid length 2, expected struct Inner with 9 elements at line 1 column 6"},
      {"[[\"a\",null]]", "invalid length 2, expected struct Inner with 9 elements at line 1 column 11"},
      {"[[\"a\",null,\"2026-03-01T10:00:00Z\",null,[],null,\"s\"]]",
       "invalid length 7, expected struct Inner with 9 elements at line 1 column 51"},
      {"[[\"a\",null,\"2026-03-01T10:00:00Z\",null,[],null,\"s\",\"h\",null,1]]",
       "trailing characters at line 1 column 61"},
      {"[[\"a\",null,\"2026-03-01T10:00:00Z\",null,[],null,\"s\",\"h\",null,]]", "trailing comma at line 1 column 61"},
      {"[[\"a\",null,\"2026-03-01T10:00:00Z\",null,[],null,\"s\",\"h\"", "EOF while parsing a list at line 1 column 54"},
      {"[1,2]", "invalid type: integer `1`, expected struct Inner at line 1 column 2"},
      {"{\"inner\":[],\"inner\":[]}", "invalid length 0, expected struct Inner with 9 elements at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.text;
}

TEST(Record, UnknownKeysAreSkippedEvenWhenRepeatedOrDeep) {
  std::string inner = kMinimal;
  inner.insert(1, R"("extra":{"x":[1,{"y":null}],"z":[]},"extra":"again",)");
  EXPECT_EQ(read_error(wrap(inner)), "OK");
  // Skipped values are not counted against the nesting limit...
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  std::string with_deep = kMinimal;
  with_deep.insert(1, "\"deep\":" + deep + ",");
  EXPECT_EQ(read_error(wrap(with_deep)), "OK");
  // ...but must still be well formed, with the skipping reader's messages.
  std::string broken = kMinimal;
  broken.insert(1, "\"bad\":[1,],");
  EXPECT_EQ(read_error(wrap(broken)), "expected value at line 1 column 20");
  // Skipped strings are scanned a word at a time: an escaped quote does not
  // end one, and a control character past the first eight bytes still stops
  // it (the skipping reader reports the column before that character).
  std::string long_text = kMinimal;
  long_text.insert(1, R"("note":"0123456789 \" still inside \u00e9 \\",)");
  EXPECT_EQ(read_error(wrap(long_text)), "OK");
  std::string control = kMinimal;
  control.insert(1, "\"note\":\"0123456789\x01\",");
  EXPECT_EQ(read_error(wrap(control)),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 28");
}

TEST(Record, NestingLimitCountsWrapperRecordAndJsonValue) {
  auto with_envelope_depth = [](std::size_t n) {
    std::string inner = kMinimal;
    std::string env = std::string(n, '[') + std::string(n, ']');
    std::size_t p = inner.find("{\"b\":1,\"a\":[null]}");
    inner.replace(p, std::string("{\"b\":1,\"a\":[null]}").size(), env);
    return wrap(inner);
  };
  EXPECT_EQ(read_error(with_envelope_depth(125)), "OK");
  EXPECT_EQ(read_error(with_envelope_depth(126)), "recursion limit exceeded at line 1 column 185");
}

TEST(Record, KindsOfHolderRecord) {
  auto m = read_record<Holder>(
      R"({"key_id":"k","role":"founder","count":4294967295,"size":18446744073709551615,"flag":true,"raw":[0,255],"b64":"AAH/","note":null})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->role, Role::founder);
  EXPECT_EQ(m->count, 4294967295u);
  EXPECT_EQ(m->size.value, 18446744073709551615u);
  EXPECT_TRUE(m->flag);
  EXPECT_EQ(m->raw, (Bytes{0, 255}));
  EXPECT_EQ(m->b64.bytes, (Bytes{0, 1, 255}));
  EXPECT_FALSE(m->note);
  auto obj_form = read_record<Holder>(
      R"(["k",{"observer":null},0,0,false,[],"",null])");
  ASSERT_TRUE(obj_form) << obj_form.error().text();
  EXPECT_EQ(obj_form->role, Role::observer);

  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"(["k","Founder",0,0,false,[],"",null])",
       "unknown variant `Founder`, expected one of `founder`, `member`, `observer` at line 1 column 14"},
      {R"(["k",1,0,0,false,[],"",null])", "expected value at line 1 column 6"},
      {R"(["k","member",4294967296,0,false,[],"",null])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"(["k","member",0,18446744073709551616,false,[],"",null])",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 36"},
      {R"(["k","member",0,0,tru,[],"",null])", "expected ident at line 1 column 22"},
      {R"(["k","member",0,0,1,[],"",null])", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"(["k","member",0,0,false,"AAE=","",null])",
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 30"},
      {R"(["k","member",0,0,false,[256],"",null])", "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"(["k","member",0,0,false,[],""])", "invalid length 7, expected struct Holder with 8 elements at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto r = read_record<Holder>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  auto bad64 = read_record<Holder>(R"(["k","member",0,0,false,[],"A=A=",null])");
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().column, 33u);
}

TEST(Record, TimestampForms) {
  auto at = [](const char* t) {
    std::string text = std::string("\"") + t + "\"";
    return read_record<UtcTime>(text);
  };
  EXPECT_EQ(*at("2026-03-01T10:00:00+02:00"), *parse_rfc3339("2026-03-01T08:00:00Z"));
  EXPECT_EQ(*at("2026-03-01 10:00:00Z"), *parse_rfc3339("2026-03-01T10:00:00Z"));
  EXPECT_EQ(at("2026-03-01T10:00:00.123456789Z")->nanos, 123456789u);
  EXPECT_EQ(at("2026-03-01T10:00:00").error().text(), "premature end of input at line 1 column 21");
}

TEST(Record, ReadsFromATreeWithTreeMessages) {
  auto tree = [](const char* text) { return *parse(text); };
  auto ok = read_record_from_value<SignedInner>(tree(("[" + std::string(kMinimal) + "]").c_str()));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->inner.scope, "federation");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"inner":{"id":"a"}})", "missing field `at`"},
      {R"([{"id":1}])", "invalid type: integer `1`, expected a string"},
      {R"([[], 1])", "invalid length 0, expected struct Inner with 9 elements"},
      {R"({"inner":["a",null,"2026-03-01T10:00:00Z",null,[],null,"s","h",null,1]})",
       "invalid length 10, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct SignedInner"},
  };
  for (const auto& c : cases) {
    auto r = read_record_from_value<SignedInner>(tree(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  struct EnumCase {
    const char* text;
    const char* want;
  } enums[] = {
      {R"("member")", "OK"},
      {R"({"member":null})", "OK"},
      {R"({"member":{}})", "invalid type: map, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"member":null,"founder":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {R"("x")", "unknown variant `x`, expected one of `founder`, `member`, `observer`"},
  };
  for (const auto& c : enums) {
    auto r = read_record_from_value<Role>(tree(c.text));
    EXPECT_EQ(r ? std::string("OK") : r.error().text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace orvim::json

namespace orvim::json {
namespace {

TEST(RecordWrite, ObjectFormInDeclarationOrderReadsBack) {
  Holder h;
  h.key_id = "k\xC3\xA9";
  h.role = Role::observer;
  h.count = 7;
  h.size.value = 18446744073709551615u;
  h.flag = true;
  h.raw = {0, 255};
  h.b64.bytes = {0, 1, 255};
  std::string text = write_record(h);
  EXPECT_EQ(text,
            "{\"key_id\":\"k\xC3\xA9\",\"role\":\"observer\",\"count\":7,\"size\":18446744073709551615,\"flag\":true,"
            "\"raw\":[0,255],\"b64\":\"AAH/\",\"note\":null}");
  auto back = read_record<Holder>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(write_record(*back), text);

  auto inner = read_record<SignedInner>(
      R"({"inner":{"id":"a","weight":0.5,"at":"2026-03-01T10:00:00.120+01:00","envelope":{"z":1,"a":2},"hash":"h","subjects":["s"]}})");
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(write_record(*inner),
            "{\"inner\":{\"id\":\"a\",\"weight\":0.5,\"at\":\"2026-03-01T09:00:00.120Z\",\"envelope\":{\"a\":2,\"z\":1},"
            "\"subjects\":[\"s\"],\"rule\":null,\"scope\":\"federation\",\"hash\":\"h\",\"promoted_at\":null}}");
  // A defaulted optional field holding none is left out, so the text reads back.
  inner->inner.subjects.reset();
  std::string no_subjects = write_record(*inner);
  EXPECT_EQ(no_subjects.find("subjects"), std::string::npos);
  auto again = read_record<SignedInner>(no_subjects);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->inner.subjects);
}

}  // namespace
}  // namespace orvim::json
