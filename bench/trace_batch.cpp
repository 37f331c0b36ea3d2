// Reading an agent's trace batch and building the canonical trace forms that
// its signatures cover: the work trace ingest does for every batch before it
// verifies and stores anything.
#include <benchmark/benchmark.h>

#include <string>

#include "base/bytes.hpp"
#include "persist/trace/batch.hpp"
#include "persist/trace/canonical.hpp"

namespace {

namespace trace = orvim::persist::trace;

// One trace of eight components with a few hundred bytes of data each: the
// size of an ordinary reasoning step.
std::string make_trace(int n) {
  // The number goes into both the trace id and the thought id, so the traces of one batch differ
  // in these and are otherwise identical.
  std::string id = std::to_string(n);
  std::string s = R"({"event_type":"complete_trace","trace_level":"detailed","trace":{"trace_id":"trace-)" + id +
                  R"(","thought_id":"thought-)" + id +
                  R"(","task_id":"task-7","agent_id_hash":"a1b2c3d4e5f6","started_at":"2026-03-01T12:00:00.250Z",)"
                  R"("completed_at":"2026-03-01T12:00:03Z","trace_level":"detailed","trace_schema_version":"2.7.9",)"
                  R"("components":[)";
  const char* kinds[] = {"observation", "context", "rationale", "conscience", "action"};
  // Five kinds cover eight components by wrapping: c = 5, 6 and 7 take observation, context and
  // rationale again.
  for (int c = 0; c < 8; ++c) {
    if (c) s += ",";
    // The scores mix fractions, a trailing zero, an exponent and a negative integer, and the
    // summary holds non-ASCII text, so number and string handling both get varied input.
    s += R"({"component_type":")" + std::string(kinds[c % 5]) +
         R"(","event_type":"THOUGHT_START","timestamp":"2026-03-01T12:00:01.5Z","data":{"summary":"The agent )"
         R"(weighed the request against its guidance and chose to answer — ünïcödé included","scores":)"
         R"([0.25,10.50,1e-7,3,-42],"flags":{"escalate":false,"deferred":true},"step":)" +
         std::to_string(c) + R"(,"refs":["doc-1","doc-2","doc-3"]}})";
  }
  s += R"(],"deployment_profile":{"agent_role":"assistant","agent_template":"default","deployment_domain":"support",)"
       R"("deployment_type":"cloud","deployment_trust_mode":"federated"},"signature":"c2lnbmF0dXJl",)"
       R"("signature_key_id":"agent-key-1"}})";
  return s;
}

// Ids run from 0 to traces - 1; a count of 0 gives an empty events array.
std::string make_batch(int traces) {
  std::string s = R"({"events":[)";
  for (int i = 0; i < traces; ++i) {
    if (i) s += ",";
    s += make_trace(i);
  }
  s += R"(],"batch_timestamp":"2026-03-01T12:00:05Z","consent_timestamp":"2026-03-01T11:00:00Z",)"
       R"("trace_level":"detailed","trace_schema_version":"2.7.9"})";
  return s;
}

// The span borrows the string's bytes without copying, so the string must outlive every use of the
// span.
orvim::ByteSpan bytes_of(const std::string& s) {
  return orvim::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void BM_ParseBatch(benchmark::State& state) {
  // Built once before the loop, so the timing leaves out the string building.
  const std::string body = make_batch(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto b = trace::parse_batch_envelope(bytes_of(body));
    if (!b) state.SkipWithError("batch refused");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // kIsRate divides the total by the elapsed time: 10 iterations at Arg(50) count as 500 traces.
  state.counters["traces_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseBatch)->Arg(1)->Arg(50);

void BM_CanonicalDigests(benchmark::State& state) {
  auto batch = trace::parse_batch_envelope(bytes_of(make_batch(1)));
  // Returning here keeps a refused batch from being dereferenced below.
  if (!batch) {
    state.SkipWithError("batch refused");
    return;
  }
  // This refers into batch, which must stay alive through the loop; make_batch(1) supplies the one
  // event that front() needs.
  const trace::CompleteTrace& t = batch->events.front().trace;
  for (auto _ : state) {
    auto d = trace::trace_canonical_digests(t);
    benchmark::DoNotOptimize(d);
  }
  // Each iteration digests one trace, so the iteration count is the trace count.
  state.counters["traces_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CanonicalDigests);

}  // namespace

BENCHMARK_MAIN();
