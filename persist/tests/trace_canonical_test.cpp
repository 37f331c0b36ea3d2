#include "persist/trace/canonical.hpp"

#include <gtest/gtest.h>

#include <string>

#include "persist/trace/records.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::trace {
namespace {

CompleteTrace read_trace(const std::string& text) {
  auto r = read_complete_trace(text);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : CompleteTrace{};
}

std::string bytes_of(const json::Value& v) {
  std::string out;
  write_canonical_json_value(out, v);
  return out;
}

// A small trace: fields out of order, a non-ASCII text and a number whose
// spelling must survive, a component with its own agent_id_hash.
const std::string kTrace =
    "{\"trace_schema_version\":\"2.7.0\",\"trace_id\":\"t1\",\"thought_id\":\"th1\",\"agent_id_hash\":\"a1\","
    "\"started_at\":\"2025-01-01T00:00:00Z\",\"completed_at\":\"2025-01-01T00:00:01.50+02:00\","
    "\"trace_level\":\"detailed\",\"components\":[{\"component_type\":\"observation\",\"event_type\":"
    "\"THOUGHT_START\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"data\":{\"b\":\"\xC3\xA9\",\"a\":1.0},"
    "\"agent_id_hash\":\"c9\"}],\"signature\":\"s\",\"signature_key_id\":\"k\"}";

TEST(TraceCanonical, DigestsOfTheNineAndTwoFieldForms) {
  const TraceCanonicalDigests d = trace_canonical_digests(read_trace(kTrace));
  EXPECT_EQ(d.canonical_9field_bytes,
            R"({"agent_id_hash":"a1","completed_at":"2025-01-01T00:00:01.50+02:00","components":[{"component_type":)"
            R"("observation","data":{"a":1.0,"b":"\u00e9"},"event_type":"THOUGHT_START","timestamp":)"
            R"("2025-01-01T00:00:00Z"}],"started_at":"2025-01-01T00:00:00Z","task_id":null,"thought_id":"th1",)"
            R"("trace_id":"t1","trace_level":"detailed","trace_schema_version":"2.7.0"})");
  EXPECT_EQ(d.canonical_9field_sha256, "6bef0edd442ebf51a99743a7898abb2286c621a2a46a9cb5ecf1f14592e932b6");
  EXPECT_EQ(d.canonical_2field_bytes,
            R"({"components":[{"agent_id_hash":"c9","component_type":"observation","data":{"a":1.0,"b":"\u00e9"},)"
            R"("event_type":"THOUGHT_START","timestamp":"2025-01-01T00:00:00Z"}],"trace_level":"detailed"})");
  EXPECT_EQ(d.canonical_2field_sha256, "0a65956e19499101f70ca5302d61da2536d9a4c6da0db9520103a4a0186bcf10");

  // The digests take both forms whatever the trace declares.
  std::string legacy = kTrace;
  legacy.replace(legacy.find("2.7.0"), 5, "2.7.legacy");
  const TraceCanonicalDigests l = trace_canonical_digests(read_trace(legacy));
  EXPECT_EQ(l.canonical_2field_bytes, d.canonical_2field_bytes);
  EXPECT_NE(l.canonical_9field_bytes.find(R"("trace_schema_version":"2.7.legacy")"), std::string::npos);
}

TEST(TraceCanonical, ProfileFormInheritsTheTraceAgent) {
  std::string text = kTrace;
  text.replace(text.find("2.7.0"), 5, "2.7.9");
  // A second component without an agent of its own.
  text.replace(text.find("}],\"signature\""), 2,
               "},{\"component_type\":\"action\",\"event_type\":\"ACTION_RESULT\",\"timestamp\":"
               "\"2025-01-01T00:00:01Z\",\"data\":{}}]");
  CompleteTrace t = read_trace(text);
  auto v = canonical_trace_value(t);
  ASSERT_TRUE(v);
  const std::string bytes = bytes_of(*v);
  EXPECT_NE(bytes.find(R"([{"agent_id_hash":"c9","component_type":"observation")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"({"agent_id_hash":"a1","component_type":"action","data":{})"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("deployment_profile"), std::string::npos);

  t.deployment_profile = DeploymentProfile{"r", "t", "d", "y", std::nullopt, "m"};
  t.trace_schema_version = "3.0.0";
  EXPECT_NE(bytes_of(*canonical_trace_value(t))
                .find(R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
                      R"("deployment_region":null,"deployment_trust_mode":"m","deployment_type":"y"})"),
            std::string::npos);
}

TEST(TraceCanonical, LegacyFormDropsBlanks) {
  std::string text = kTrace;
  text.replace(text.find("2.7.0"), 5, "2.7.legacy");
  text.replace(text.find("{\"b\":"), std::string("{\"b\":\"\xC3\xA9\",\"a\":1.0}").size(),
               R"({"a":null,"b":"","c":{"d":[]},"e":[null,1],"f":0,"g":false})");
  auto v = canonical_trace_value(read_trace(text));
  ASSERT_TRUE(v);
  EXPECT_EQ(bytes_of(*v),
            R"({"components":[{"agent_id_hash":"c9","component_type":"observation","data":{"e":[1],"f":0,"g":false},)"
            R"("event_type":"THOUGHT_START","timestamp":"2025-01-01T00:00:00Z"}],"trace_level":"detailed"})");
}

TEST(TraceCanonical, UnknownVersionsHaveNoForm) {
  CompleteTrace t = read_trace(kTrace);
  for (const char* version : {"2.7.1", "3.0", "", "3.0.0 ", "2.7.LEGACY"}) {
    t.trace_schema_version = version;
    auto v = canonical_trace_value(t);
    ASSERT_FALSE(v) << version;
    EXPECT_EQ(v.error().code(), "verify_unsupported_schema_version");
    EXPECT_EQ(v.error().message(), std::string("unsupported schema version for verify dispatch: ") + version);
  }
}

}  // namespace
}  // namespace orvim::persist::trace
