// The records and enumerations that travel inside C interface buffers: the
// ones the library reads from arguments and the ones it writes as results,
// each in its fixed field order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "edge/capi/frame.hpp"

namespace orvim::edge::capi {

// Trust class of a peer; the position (number - 1) is the directory's order.
enum class EdgePeerTrust : std::int32_t { Untrusted = 1, Trusted = 2, Restricted = 3, Blocked = 4 };

struct PeerPolicy {
  std::vector<std::string> subscription_filter;
  std::uint32_t max_queue_depth = 1000;
  std::optional<std::uint32_t> ack_timeout_seconds_override;
  std::optional<std::string> priority_class;
};

struct PeerListFilter {
  std::optional<EdgePeerTrust> trust;
  std::optional<std::string> identity_type;
  std::optional<bool> accord_holder;
};

struct TransportHandle {
  std::uint64_t id = 0;
  std::string kind;
};

struct TransportSpec {
  std::string first;
  std::string second;
};

struct EdgePeer {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  EdgePeerTrust trust = EdgePeerTrust::Trusted;
  bool canonical_bootstrap = false;
};

struct PeerHealthSummary {
  std::string key_id;
  double success_ratio = 0.0;
  std::optional<std::string> last_ok_at;
  std::optional<std::string> last_error;
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
};

struct EdgePathEntry {
  std::string key_id;
  std::string medium;
  std::optional<std::string> last_attempt_at;
};

struct TransportHealth {
  std::string status = "unknown";
  std::optional<std::string> last_ok_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> last_error;
  std::uint32_t peer_count = 0;
};

struct TransportStats {
  std::string name;
  std::string interface_type;
  std::string status = "unknown";
  bool online = false;
  std::optional<std::uint64_t> counter_1;
  std::string mode = "full";
  std::uint64_t start_value_1 = 0;
  std::uint64_t start_value_2 = 0;
  std::optional<std::uint32_t> extra_u32;
  std::optional<std::uint32_t> counter_2;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> counter_3, counter_4, counter_5, counter_6, counter_7, counter_8;
};

struct TransportDescriptor {
  std::uint64_t id = 0;
  std::string kind;
  std::string config_json;
  std::string listed_at;
};

struct EdgeMetricsRecord {
  std::vector<std::pair<std::string, std::uint64_t>> counters;
  std::vector<std::pair<std::string, double>> gauges;
  std::string captured_at;
  std::uint64_t window_seconds = 0;
};

// RFC 3339 with "+00:00" and a 3, 6 or 9 digit fraction only when needed.
std::string boundary_time(UtcTime t);

// Readers: the record is the whole buffer (the junk check follows).
BufferReader::R<EdgePeerTrust> read_trust(BufferReader& r);
BufferReader::R<PeerPolicy> read_policy(BufferReader& r);
BufferReader::R<std::optional<PeerListFilter>> read_optional_filter(BufferReader& r);
BufferReader::R<TransportHandle> read_transport_handle(BufferReader& r);
BufferReader::R<TransportSpec> read_transport_spec(BufferReader& r);

void write_optional_text(BufferWriter& w, const std::optional<std::string>& t);
void write_peer(BufferWriter& w, const EdgePeer& p);
void write_health_summary(BufferWriter& w, const PeerHealthSummary& s);
void write_path_entry(BufferWriter& w, const EdgePathEntry& e);
void write_transport_health(BufferWriter& w, const TransportHealth& h);
void write_transport_stats(BufferWriter& w, const TransportStats& s);
void write_descriptor(BufferWriter& w, const TransportDescriptor& d);
void write_metrics(BufferWriter& w, const EdgeMetricsRecord& m);

// Reads a buffer-carried argument `name` with `read`, then the junk check;
// the buffer is released whatever happens.
template <typename T, typename Read>
CallResult<T> lift(OrvimByteBuffer arg, std::string_view name, Read&& read) {
  if (auto fault = buffer_fault(arg)) return std::unexpected(fail_argument(name, *fault));
  OwnedBuffer owned(arg);
  BufferReader r(owned.data(), owned.size());
  BufferReader::R<T> v = read(r);
  if (!v) return std::unexpected(fail_argument(name, v.error()));
  if (auto done = r.finish(); !done) return std::unexpected(fail_argument(name, done.error()));
  return std::move(*v);
}

}  // namespace orvim::edge::capi
