// The engine core's costs: a whole engine construction and close (runtime,
// in-memory SQLite with every migration, signer start under the bootstrap
// lock), the blocking entry, spawning on the workers, a channel round trip
// between a worker and a plain thread, and a result-cache hit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "persist/cache/result_cache.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/runtime_asio.hpp"

namespace {

using namespace orvim::persist::engine;

void BM_EngineOpenClose(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvim-bench-engine-" + std::to_string(::getpid()));
  EngineOptions o;
  o.dsn = "sqlite::memory:";
  o.signing_key_id = "bench";
  o.worker_threads = 2;
  // The lookup answers a single name, the data directory, and gives nullopt for the rest. The
  // process id in the path keeps runs at the same time apart.
  o.env = [d = dir.string()](std::string_view k) -> std::optional<std::string> {
    if (k == "ORVIM_DATA_DIR") return d;
    return std::nullopt;
  };
  // The factory succeeds with a null signer rather than returning an error.
  o.keyring_factory = [](std::string_view) -> orvim::Result<std::shared_ptr<orvim::keyring::HardwareSigner>, std::string> {
    return std::shared_ptr<orvim::keyring::HardwareSigner>();
  };
  for (auto _ : state) {
    auto e = Engine::open(o);
    if (!e) state.SkipWithError(e.error().message.c_str());
    // Closing inside the loop puts it in the measured time and lets the next iteration open anew.
    Engine::reset_engine();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EngineOpenClose)->Unit(benchmark::kMillisecond);

asio::awaitable<int> answer() { co_return 42; }

void BM_BlockOnRoundTrip(benchmark::State& state) {
  // Each iteration builds a new coroutine, so its creation is timed along with the blocking entry.
  for (auto _ : state) benchmark::DoNotOptimize(block_on(answer()));
}
BENCHMARK(BM_BlockOnRoundTrip);

void BM_Spawn1000(benchmark::State& state) {
  auto rt = *Runtime::create(4);
  for (auto _ : state) {
    std::atomic<int> left{1000};
    TaskHandle last;
    for (int i = 0; i < 1000; ++i) last = rt->spawn([&left] { left.fetch_sub(1); });
    // The tasks hold a reference to this iteration's counter, so it must reach zero before the
    // counter leaves scope.
    while (left.load() != 0) {
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Spawn1000)->Unit(benchmark::kMicrosecond);

void BM_ChannelPingPong(benchmark::State& state) {
  auto rt = *Runtime::create(2);
  auto to_worker = std::make_shared<BoundedChannel<int>>(1);
  auto back = std::make_shared<BoundedChannel<int>>(1);
  // The channels are parameters, not captures: the coroutine frame keeps its own copies, while
  // captures would die with the temporary lambda at the end of this statement.
  auto echo = spawn_coro(*rt, [](std::shared_ptr<BoundedChannel<int>> in,
                                 std::shared_ptr<BoundedChannel<int>> out) -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await in->recv();
      if (!v) break;
      const bool sent = co_await out->send(*v + 1);
      if (!sent) break;
    }
  }(to_worker, back));
  int x = 0;
  for (auto _ : state) {
    // One value is in flight at a time: 0 goes out, 1 comes back and is sent next, so x counts the
    // round trips.
    to_worker->try_send(x);
    x = *back->recv_blocking();
  }
  // The echo loop ends once a receive yields nothing or a send reports false; the wait for it is
  // bounded at five seconds.
  to_worker->close();
  back->close();
  echo.wait_for(std::chrono::seconds(5));
}
BENCHMARK(BM_ChannelPingPong)->Unit(benchmark::kMicrosecond);

void BM_ResultCacheHit(benchmark::State& state) {
  using namespace orvim::persist::cache;
  ResultCache cache;
  CacheKey k;
  k.digest.fill(7);
  cache.insert(ResultKind::Scoring, k, std::string("value"), 64);
  // The lookup repeats the kind, key and value type of the insert above.
  for (auto _ : state) benchmark::DoNotOptimize(cache.get<std::string>(ResultKind::Scoring, k, kResultCacheTtl));
}
BENCHMARK(BM_ResultCacheHit);

}  // namespace

BENCHMARK_MAIN();
