/*
 * Runs the pass-through scrubber over one batch at three trace levels in turn. Every pass must
 * report zero and leave the batch equal to a copy taken just before, and the levels other than
 * generic must each log one warning. A log sink gathers those warnings, which are checked once it
 * has been cleared.
 */
#include "persist/engine/scrubber.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "persist/trace/records.hpp"

namespace orvim::persist::engine {
namespace {

// Owned copies of a log event's parts, so they can be checked after the logging call has returned.
struct Seen {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST(NullScrubber, WarnsOnlyAboveTheGenericLevelAndChangesNothing) {
  std::vector<Seen> seen;
  log::set_sink([&](const log::Event& e) {
    Seen s{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) s.fields.emplace_back(std::string(f.name), f.value);
    seen.push_back(std::move(s));
  });
  NullScrubber scrubber;
  trace::BatchEnvelope batch;
  batch.events.resize(1);
  batch.events[0].trace.trace_id = "t";
  for (auto level : {trace::TraceLevel::Generic, trace::TraceLevel::Detailed, trace::TraceLevel::FullTraces}) {
    batch.trace_level = level;
    const trace::BatchEnvelope before = batch;
    auto r = scrubber.scrub(batch);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(batch, before);
  }
  log::clear_sink();
  // Three passes leave two entries because the generic one logs nothing; loop order makes the
  // first detailed and the second full_traces.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, log::Level::Warn);
  EXPECT_EQ(seen[0].target, "orvim_persist::scrub");
  EXPECT_EQ(seen[0].message,
            "NullScrubber used at non-GENERIC trace level \xE2\x80\x94 content not scrubbed; wire a real Scrubber "
            "impl in production");
  EXPECT_EQ(seen[0].fields, (std::vector<std::pair<std::string, std::string>>{{"trace_level", "detailed"}}));
  EXPECT_EQ(seen[1].fields, (std::vector<std::pair<std::string, std::string>>{{"trace_level", "full_traces"}}));
  EXPECT_EQ(kind_code(ScrubErrorKind::External), "scrub_external");
  EXPECT_EQ(kind_code(ScrubErrorKind::Internal), "scrub_internal");
}

}  // namespace
}  // namespace orvim::persist::engine
