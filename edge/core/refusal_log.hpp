// The log of refused inbound envelopes, summarised per signer and cause.
//
// A peer whose copies are refused for a standing reason (its clock a day
// off, a key this edge does not know) sends them again and again: a durable
// sender re-sends each of its messages until their lifetime ends. One
// warning per copy buries everything else in the log, and costs the
// formatting of each. So the first refusal of a (signer, cause) pair is
// logged in full; the ones that follow within the interval are only
// counted, and the count is logged once the interval has passed, with the
// last refusal's text: at the next refusal of any pair, or at flush().
// A pair that stays quiet for a whole interval starts over with a full line.
//
// The pairs kept are bounded: when the table is full the oldest pair's
// count is written out and its entry makes room.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orvim::edge {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLog(Clock::duration interval = std::chrono::seconds(60), std::size_t max_pairs = 1024)
      : interval_(interval), max_pairs_(max_pairs == 0 ? 1 : max_pairs) {}

  // One refusal: `signer` is the key id the envelope claims (empty when it
  // could not be read), `cause` the refusal's kind code, `error` its text.
  void refused(std::string_view signer, std::string_view cause, std::string_view transport_id,
               std::string_view error, Clock::time_point now = Clock::now());
  // Writes out every count still open.
  void flush();

 private:
  struct Pair {
    Clock::time_point since;       // when the interval began
    std::uint64_t suppressed = 0;  // refusals counted, not logged, since then
    std::string last_error;
    std::string transport_id;
  };
  using Key = std::pair<std::string, std::string>;

  static void write_count(const Key& key, const Pair& p, Clock::duration over);
  void sweep(Clock::time_point now);

  const Clock::duration interval_;
  const std::size_t max_pairs_;
  std::mutex mu_;
  std::map<Key, Pair, std::less<>> pairs_;
  Clock::time_point next_sweep_{};
};

}  // namespace orvim::edge
