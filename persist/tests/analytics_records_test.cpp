// The derived records' writers: single-precision floats in their own
// decimal form, and free-form JSON values written back with their object
// members in byte order of the keys, whatever order the store handed them
// in (Postgres' jsonb keeps shorter keys first).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.hpp"
#include "persist/analytics/records.hpp"

namespace orvim::persist::analytics {
namespace {

TEST(AnalyticsRecords, SinglePrecisionFloatsUseTheirOwnWindow) {
  struct Case {
    float f;
    const char* want;
  } cases[] = {
      {0.5F, "0.5"},
      {1.0F, "1.0"},
      {0.1F, "0.1"},
      {-0.0F, "-0.0"},
      {100.0F, "100.0"},
      {1e6F, "1000000.0"},
      {123456789.0F, "123456790.0"},
      {1e12F, "1000000000000.0"},
      {1e13F, "1e+13"},
      {1e-6F, "0.000001"},
      {1.5e-6F, "0.0000015"},
      {1e-7F, "1e-7"},
      {-2.5e-8F, "-2.5e-8"},
      {3.4028235e38F, "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float32(c.f), c.want) << c.want;
  EXPECT_EQ(format_float32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(format_float32(-std::numeric_limits<float>::infinity()), "null");

  CalibrationBundle b;
  b.manifold_threshold_global.value = 1e6F;
  const std::string text = json::to_compact_string(to_value(b));
  EXPECT_NE(text.find(R"("manifold_threshold_global":1000000.0,)"), std::string::npos) << text;
}

// The threshold is rounded once, from the decimal text to the nearest
// single-precision float. Going through a double first rounds twice: a text
// just above the midpoint between 1 and the next float becomes the midpoint
// as a double, and that tie then rounds down to 1.
TEST(AnalyticsRecords, ThresholdRoundsOnceToTheNearestSinglePrecisionFloat) {
  const float above_one = std::nextafter(1.0F, 2.0F);
  struct Case {
    const char* number;
    float want;
  } cases[] = {
      {"1.000000059604644775390625000001", above_one},  // above the midpoint
      {"1.000000059604644775390625", 1.0F},              // the midpoint itself: ties to even
      {"1.0000000596046447753906249", 1.0F},             // below it
      {"16777217", 16777216.0F},                         // an integer between two floats
      {"1", 1.0F},
      {"0.1", 0.1F},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"ratchet_calibration_version":1,"projection_version":"p",)") +
                             R"("calibrated_at":"2026-03-01T08:00:00Z","calibration_corpus_sha256":"c",)" +
                             R"("calibration_corpus_n":1,"sample_size_gate":1,"manifold_threshold_global":)" +
                             c.number +
                             R"(,"projection_metadata":{},"cohort_centroids":{},"is_current":true,)" +
                             R"("canonical_bytes":[1],"ed25519_sig":[],"ml_dsa_65_sig":[],"signing_key_id":"k",)" +
                             R"("inserted_at":"2026-03-01T08:00:00Z"})";
    auto from_text = json::read_record<CalibrationBundle>(text);
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(from_text->manifold_threshold_global.value, c.want) << c.number;

    auto tree = json::parse(text);
    ASSERT_TRUE(tree);
    auto from_tree = json::read_record_from_value<CalibrationBundle>(*tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(from_tree->manifold_threshold_global.value, c.want) << c.number;
  }
}

TEST(AnalyticsRecords, JsonValuesAreWrittenWithTheirKeysInByteOrder) {
  // As a jsonb column returns them: shorter keys first.
  const json::Value stored = *json::parse(R"({"zz":1,"aaa":{"b":[{"y":1,"x":2}],"a":2.50}})");
  const std::string sorted = R"({"aaa":{"a":2.50,"b":[{"x":2,"y":1}]},"zz":1})";

  EdgeDetectionEvent edge;
  edge.evidence = stored;
  EXPECT_NE(json::to_compact_string(to_value(edge)).find(R"("evidence":)" + sorted), std::string::npos);

  DetectionEvent d;
  d.cohort_cell = stored;
  d.conformity_payload = stored;
  const std::string dt = json::to_compact_string(to_value(d));
  EXPECT_NE(dt.find(R"("cohort_cell":)" + sorted), std::string::npos) << dt;
  EXPECT_NE(dt.find(R"("conformity_payload":)" + sorted), std::string::npos) << dt;

  CalibrationBundle b;
  b.projection_metadata = stored;
  b.cohort_centroids = stored;
  const std::string bt = json::to_compact_string(to_value(b));
  EXPECT_NE(bt.find(R"("projection_metadata":)" + sorted + R"(,"cohort_centroids":)" + sorted), std::string::npos)
      << bt;
}

}  // namespace
}  // namespace orvim::persist::analytics
