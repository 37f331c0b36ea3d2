// Assembly, sending, durable sending and inbound dispatch of the Edge.
#include "edge/core/edge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "base/codec.hpp"
#include "base/json_debug.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/error_debug.hpp"

namespace orvim::edge {

namespace {

constexpr std::string_view kTarget = "orvim_edge::edge";
constexpr std::int64_t kDurableTtlSeconds = 86400;
constexpr std::int32_t kDurableMaxAttempts = 20;
constexpr std::int64_t kDurableAckTimeoutSeconds = 60;
// Acknowledgements waiting for the acknowledgement thread; past this the
// pump drops them rather than wait (the sender's durable row retries).
constexpr std::size_t kAckQueueCapacity = 256;
// The largest item a transport hands over (an envelope or a replication
// frame): the inbound byte bound must hold at least one.
constexpr std::uint64_t kLargestInboundItem = 8388608;

bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::string random_instance_id() {
  std::array<std::uint8_t, 16> u = random_nonce();
  const std::string h = hex_encode(u);
  return fmt::format("edge-{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

// Length in bytes of the Unicode white-space character (White_Space
// property) starting at `at`, or 0. The text is valid UTF-8.
std::size_t space_at(std::string_view t, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[at + i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  const std::size_t left = t.size() - at;
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;                  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Trailing white space: the character that ends at `end`, if it is one.
std::size_t space_before(std::string_view t, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t at = end - len;
    // Only a character's first byte starts a candidate.
    if ((static_cast<unsigned char>(t[at]) & 0xc0) == 0x80) continue;
    return space_at(t, at) == len ? len : 0;
  }
  return 0;
}

// The hint is text: a file that is not UTF-8 leaves the slot empty, and
// white space in the Unicode sense is trimmed from both ends.
std::optional<std::string> read_identity_hint(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  std::size_t start = 0, end = text.size();
  while (start < end) {
    const std::size_t n = space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  while (end > start) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  if (end == start || end - start > 256) return std::nullopt;
  return text.substr(start, end - start);
}

MessageType type_of(const EdgeBody& body) {
  switch (body.index()) {
    case 0:
      return MessageType::InlineText;
    case 1:
      return MessageType::ContentFetch;
    default:
      return MessageType::BlobChunkFetch;
  }
}

json::Value value_of(const EdgeBody& body) {
  return std::visit([](const auto& b) { return b.to_json_value(); }, body);
}

// How long after its sent_at a durable envelope can still be accepted (by a
// clock that agrees with its signer's): the durable lifetime plus the window.
std::int64_t durable_lifetime(const EdgeConfig& c) {
  constexpr std::uint64_t kMaxSecs = 1ULL << 40;
  return static_cast<std::int64_t>(std::min(c.durable_ttl_secs, kMaxSecs) + std::min(c.replay_window_secs, kMaxSecs));
}

}  // namespace

EdgeConfig EdgeConfig::for_mode(AgentMode mode) {
  EdgeConfig c;
  c.agent_mode = mode;
  switch (mode) {
    case AgentMode::Client:
      c.storage_budget_bytes = 0;
      c.trust_recursion_depth = 0;
      break;
    case AgentMode::Proxy:
      c.storage_budget_bytes = 274877906944ULL;
      c.trust_recursion_depth = 0;
      break;
    case AgentMode::Server:
      c.storage_budget_bytes = 1099511627776ULL;
      c.trust_recursion_depth = 1;
      break;
  }
  return c;
}

// --- builder ---------------------------------------------------------------

EdgeBuilder&& EdgeBuilder::with_config(EdgeConfig c) && {
  config_ = std::move(c);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_directory(std::shared_ptr<VerifyKeySource> d) && {
  directory_ = std::move(d);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_federation_directory(std::shared_ptr<persist::federation::FederationDirectory> d) && {
  federation_directory_ = std::move(d);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_outbound_queue(std::shared_ptr<persist::queue::EdgeOutboundQueue> q) && {
  queue_ = std::move(q);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_local_signer(std::shared_ptr<const EdgeIdentity> s) && {
  local_signer_ = std::move(s);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_federation_signer(std::shared_ptr<const EdgeIdentity> s) && {
  federation_signer_ = std::move(s);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_speak_pipeline(
    std::shared_ptr<const persist::pipeline::Pipeline<persist::pipeline::SpeakContext>> p) && {
  speak_ = std::move(p);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_event_bus(std::shared_ptr<EventBus> b) && {
  bus_ = std::move(b);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_reachability(std::shared_ptr<ReachabilityTracker> r) && {
  reachability_ = std::move(r);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_detection_sink(std::shared_ptr<DetectionSink> s) && {
  detection_sink_ = std::move(s);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_admission_gate(std::shared_ptr<persist::federation::AdmissionGate> g) && {
  gate_ = std::move(g);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_canonical_bootstrap_peers(std::vector<std::string> key_ids) && {
  bootstrap_peers_ = std::move(key_ids);
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_transport(std::shared_ptr<EdgeTransport> t) && {
  transports_.push_back(std::move(t));
  return std::move(*this);
}
EdgeBuilder&& EdgeBuilder::with_reticulum_transport(std::shared_ptr<transport::reticulum::ReticulumTransport> t) && {
  transports_.push_back(t);
  reticulum_ = std::move(t);
  return std::move(*this);
}

// --- assembly --------------------------------------------------------------

Result<std::shared_ptr<Edge>, std::string> Edge::build(EdgeBuilder builder) {
  if (!builder.directory_) return unexpected(std::string("directory not set"));
  if (!builder.queue_) return unexpected(std::string("outbound queue not set"));
  // An identity without its classical half signs nothing: it counts as no
  // signer. The post-quantum half is optional; without it envelopes carry
  // the classical signature alone.
  if (!builder.local_signer_ || !builder.local_signer_->signer) {
    return unexpected(std::string("local signer not set"));
  }
  if (builder.transports_.empty()) return unexpected(std::string("no transport configured"));
  if (builder.config_.event_bus_capacity == 0 || builder.config_.event_bus_capacity > SIZE_MAX / 2) {
    return unexpected(std::string("event_bus_capacity out of range"));
  }
  if (builder.config_.inbound_channel_max_bytes < kLargestInboundItem) {
    return unexpected(std::string("inbound_channel_max_bytes out of range"));
  }
  auto record = DeliveryRecord::open(builder.config_.delivery_record_path, 2 * durable_lifetime(builder.config_));
  if (!record) return unexpected(record.error().display());
  std::shared_ptr<Edge> edge(new Edge(std::move(builder)));
  edge->delivered_ = std::move(*record);
  edge->receipts_to_drop_ = edge->config_.fault_drop_receipts;
  return edge;
}

Edge::Edge(EdgeBuilder&& b)
    : config_(std::move(b.config_)),
      transports_(std::move(b.transports_)),
      reticulum_(std::move(b.reticulum_)),
      keys_(std::move(b.directory_)),
      federation_directory_(std::move(b.federation_directory_)),
      queue_(std::move(b.queue_)),
      local_signer_(std::move(b.local_signer_)),
      federation_signer_(std::move(b.federation_signer_)),
      speak_(std::move(b.speak_)),
      local_key_id_(local_signer_->key_id),
      verifier_(keys_, local_key_id_,
                InboundLimits{config_.max_body_bytes, config_.replay_window_secs, config_.replay_cache_max_entries,
                              config_.durable_ttl_secs}),
      bus_(b.bus_ ? std::move(b.bus_) : std::make_shared<EventBus>(config_.event_bus_capacity)),
      feed_(config_.event_bus_capacity),
      reachability_(b.reachability_ ? std::move(b.reachability_)
                                    : std::make_shared<ReachabilityTracker>(config_.reachability_window_secs)),
      gate_(std::move(b.gate_)),
      detection_sink_(std::move(b.detection_sink_)),
      probe_observer_(config_.probe_pattern_observer_enabled
                          ? std::make_shared<ProbePatternObserver>("default", local_key_id_, config_.observer_labels,
                                                                   config_.probe_pattern_observer, true,
                                                                   detection_sink_, local_signer_)
                          : nullptr),
      bootstrap_(b.bootstrap_peers_.begin(), b.bootstrap_peers_.end()),
      identity_hint_(read_identity_hint(config_.identity_hint_path)),
      inbound_(std::make_shared<InboundChannel>(config_.inbound_channel_capacity, config_.inbound_channel_max_bytes)),
      acks_(kAckQueueCapacity) {
  if (config_.edge_instance_id.empty()) config_.edge_instance_id = random_instance_id();
  // The observer holds the bus, not the edge: a transport may still hold
  // the channel after the edge is gone. Logged at the 1st, 2nd, 4th, ...
  // drop so a flood cannot flood the log as well.
  inbound_->set_drop_observer([bus = bus_, channel = std::weak_ptr<InboundChannel>(inbound_)](
                                  const ListenerEvent& e, std::uint64_t held) {
    bus->publish_resource(NetworkEvent::resource_pressure(
        "inbound_channel_bytes", "bytes", static_cast<double>(held),
        fmt::format("inbound item of {} bytes from transport {} dropped: channel byte bound reached", e.bytes.size(),
                    e.transport_id),
        EventSeverity::Warning));
    const auto c = channel.lock();
    const std::uint64_t dropped = c ? c->dropped_items() : 0;
    if (is_power_of_two(dropped)) {
      log::emit(log::Level::Warn, kTarget, "inbound item dropped: channel byte bound reached",
                {log::field("event", "edge.inbound.dropped_bytes"), log::field("transport_id", e.transport_id),
                 log::field("bytes", std::to_string(e.bytes.size())), log::field("held_bytes", std::to_string(held)),
                 log::field("dropped_total", std::to_string(dropped))});
    }
  });
}

Edge::~Edge() { stop(); }

std::optional<std::string> Edge::identity_hint() const {
  std::lock_guard lock(hint_mu_);
  return identity_hint_;
}

void Edge::count(std::map<std::string, std::uint64_t>& m, const std::string& key, std::uint64_t n) {
  std::lock_guard lock(metrics_mu_);
  m[key] += n;
}

EdgeMetricsSnapshot Edge::metrics() const {
  EdgeMetricsSnapshot m;
  {
    std::lock_guard lock(metrics_mu_);
    m = metrics_;
  }
  if (const std::uint64_t n = inbound_->dropped_items()) m.inbound_dropped_total["inbound_bytes"] = n;
  if (const std::uint64_t n = acks_.dropped()) m.inbound_dropped_total["ack_queue"] = n;
  return m;
}

// --- sending ---------------------------------------------------------------

const EdgeIdentity& Edge::signing_identity() const {
  if (federation_signer_ && federation_signer_->key_id == local_signer_->key_id) return *federation_signer_;
  return *local_signer_;
}

Result<void, EdgeError> Edge::enforce_cohort_scope(std::string_view recipient,
                                                   const std::optional<CohortScope>& scope) {
  if (!scope || scope->kind == CohortScope::Kind::Public) return {};
  bool allowed = false;
  if (scope->kind == CohortScope::Kind::SelfOnly) {
    allowed = recipient == local_key_id_;
  } else if (federation_directory_) {
    auto meta = federation_directory_->peer_metadata_for(recipient);
    if (!meta) {
      log::emit(log::Level::Warn, kTarget, "peer_metadata_for failed; treating peer as Public",
                {log::field("event", "edge.cohort_scope.persist_lookup_failed"), log::field("key_id", recipient),
                 log::field("error", persist::federation::debug_form(meta.error()))});
    } else if (*meta && (*meta)->policy_blob && (*meta)->policy_blob->is_object()) {
      if (const json::Value* member = (*meta)->policy_blob->find("cohort_scope")) {
        auto recorded = CohortScope::from_json_value(*member);
        if (!recorded) {
          log::emit(log::Level::Warn, kTarget, "policy_blob.cohort_scope failed to deserialize; treating peer as Public",
                    {log::field("event", "edge.cohort_scope.malformed_policy_blob"), log::field("key_id", recipient),
                     log::field("error", json::debug_text(recorded.error())),
                     log::field("cohort_value", json::debug_form(*member))});
        } else if (scope->kind == CohortScope::Kind::Family) {
          allowed = recorded->kind == CohortScope::Kind::Family;
        } else {
          allowed = recorded->kind == CohortScope::Kind::Cohort && recorded->cohort_id == scope->cohort_id;
        }
      }
    }
  }
  if (allowed) return {};
  switch (config_.cohort_scope_enforcement) {
    case CohortScopeEnforcement::Off:
      return {};
    case CohortScopeEnforcement::WarnOnly:
      log::emit(log::Level::Warn, kTarget, "cohort_scope recipient refusal bypassed (WarnOnly mode); ORVIMEdge#48-A",
                {log::field("event", "edge.cohort_scope.warn_only"), log::field("enforcement", "warn_only"),
                 log::field("cohort_scope", scope->message_text()), log::field("recipient_key_id", recipient)});
      return {};
    case CohortScopeEnforcement::Enforce:
      break;
  }
  return unexpected(EdgeError::of(EdgeErrorKind::CohortScopeRefused, scope->message_text(), std::string(recipient)));
}

Result<std::string, EdgeError> Edge::sign_and_serialize(EdgeEnvelope& env) const {
  if (auto s = sign_envelope(signing_identity(), env); !s) return unexpected(s.error());
  std::string text = env.to_json_text();
  if (text.size() > config_.max_body_bytes) {
    return unexpected(
        EdgeError::config(fmt::format("envelope {} bytes exceeds max_body_bytes {}", text.size(), config_.max_body_bytes)));
  }
  return text;
}

Result<void, EdgeError> Edge::apply_speak_pipeline(std::string& text) const {
  if (!speak_) return {};
  persist::pipeline::SpeakContext ctx;
  ctx.text = text;
  if (auto ok = speak_->run(ctx); !ok) return unexpected(EdgeError::persist("speak_pipeline: " + ok.error().message()));
  text = std::move(ctx.text);
  if (log::enabled(log::Level::Debug)) {
    std::string stages, fields;
    for (const auto& st : ctx.stages) stages += (stages.empty() ? "" : ",") + st;
    for (const auto& f : ctx.fields_modified) fields += (fields.empty() ? "" : ",") + f;
    log::emit(log::Level::Debug, kTarget, "speak_pipeline ran",
              {log::field("stages", stages), log::field("fields_modified", fields),
               log::field("pii_scrubbed", ctx.pii_scrubbed ? "true" : "false")});
  }
  return {};
}

Result<EdgeEnvelope, EdgeError> Edge::build_signed(MessageType type, std::string_view recipient,
                                                   const json::Value& body, std::optional<Digest32> in_reply_to) {
  auto env = EdgeEnvelope::make_unsigned_from_value(type, local_key_id_, std::string(recipient), body, in_reply_to);
  if (!env) return unexpected(env.error());
  if (auto s = sign_envelope(signing_identity(), *env); !s) return unexpected(s.error());
  return std::move(*env);
}

// The fields of the spans "edge.send" and "edge.send_durable".
std::vector<log::Field> Edge::send_span_fields(std::string_view recipient, MessageType type,
                                               std::string_view delivery_class) const {
  return {log::field("destination_key_id", recipient), log::field("recipient_key_id", recipient),
          log::field("message_type", wire_name(type)), log::field("delivery_class", delivery_class),
          log::field("signing_key_id", local_key_id_)};
}

EdgeError Edge::send(std::string_view recipient, const EdgeBody& body, const std::optional<CohortScope>& scope) {
  return send_message(recipient, type_of(body), value_of(body), scope);
}

EdgeError Edge::send_message(std::string_view recipient, MessageType type, const json::Value& body,
                             const std::optional<CohortScope>& scope, std::optional<Digest32> in_reply_to) {
  const log::Span span(log::Level::Info, kTarget, "edge.send",
                       [&] { return send_span_fields(recipient, type, "ephemeral"); });
  if (auto ok = enforce_cohort_scope(recipient, scope); !ok) return ok.error();
  auto env = EdgeEnvelope::make_unsigned_from_value(type, local_key_id_, std::string(recipient), body, in_reply_to);
  if (!env) return env.error();
  auto text = sign_and_serialize(*env);
  if (!text) return text.error();
  if (transports_.empty()) return EdgeError::config("no transport configured");
  EdgeTransport& t = *transports_.front();
  const std::string tid(t.id());
  auto outcome = [&] {
    const log::Span send_span(log::Level::Debug, kTarget, "transport.send", [&] {
      return std::vector<log::Field>{log::field("transport_id", tid), log::field("recipient_key_id", recipient),
                                     log::field("bytes", text->size())};
    });
    return t.send(recipient, as_bytes(*text));
  }();
  if (!outcome) {
    const std::string cls(outcome.error().code());
    reachability_->record(recipient, tid, AttemptOutcome::failed(cls));
    {
      std::lock_guard lock(metrics_mu_);
      ++metrics_.send_failures_total[{tid, cls}];
    }
    log::emit(log::Level::Error, kTarget, "transport send error",
              {log::field("event", "edge.send.transport_error"), log::field("transport_id", tid),
               log::field("error_class", cls), log::field("error", outcome.error().debug())});
    return EdgeError::from(std::move(outcome.error()));
  }
  if (outcome->kind == SendOutcome::Kind::Rejected) {
    reachability_->record(recipient, tid, AttemptOutcome::failed(outcome->code));
    {
      std::lock_guard lock(metrics_mu_);
      ++metrics_.send_failures_total[{tid, outcome->code}];
    }
    return EdgeError::unreachable(fmt::format("reject {}: {}", outcome->code, outcome->message));
  }
  reachability_->record(recipient, tid, AttemptOutcome::delivered());
  {
    std::lock_guard lock(metrics_mu_);
    metrics_.transport_bytes_out_total[tid] += text->size();
    ++metrics_.envelopes_sent_total[std::string(wire_name(type))];
  }
  // The send ends at the transport's report: nothing here waits for a
  // correlated answer, so delivery is reported as that missing step, which
  // callers that only need delivery recognise (is_delivered).
  if (outcome->kind == SendOutcome::Kind::Delivered) return EdgeError::config(std::string(kCorrelationNotWired));
  return EdgeError::config(std::string(kQueuedOnEphemeral));
}

bool is_delivered(const EdgeError& e) {
  // A Config error displays as "config error: " and its text; that prefix
  // cannot hold any part of the phrase, so searching the text alone tells
  // the same without rendering the message on every send.
  return e.kind == EdgeErrorKind::Config &&
         e.a.find("ephemeral request-response correlation not wired") != std::string::npos;
}

Result<std::string, EdgeError> Edge::send_durable(std::string_view recipient, std::string text,
                                                  const std::optional<CohortScope>& scope) {
  auto entry = send_durable_entry(recipient, std::move(text), scope);
  if (!entry) return unexpected(entry.error());
  return std::move(entry->queue_id);
}

Result<Edge::DurableEntry, EdgeError> Edge::send_durable_entry(std::string_view recipient, std::string text,
                                                               const std::optional<CohortScope>& scope) {
  const log::Span span(log::Level::Info, kTarget, "edge.send_durable",
                       [&] { return send_span_fields(recipient, MessageType::InlineText, "durable"); });
  if (auto ok = enforce_cohort_scope(recipient, scope); !ok) return unexpected(ok.error());
  // The durable id: 128 random bits, so two entries never share a body
  // digest even when their texts are the same.
  auto env = EdgeEnvelope::make_unsigned(MessageType::InlineText, local_key_id_, std::string(recipient),
                                         InlineTextBody{std::move(text), hex_encode(random_nonce())});
  if (!env) return unexpected(env.error());
  auto bytes = sign_and_serialize(*env);
  if (!bytes) return unexpected(bytes.error());
  auto reread = EdgeEnvelope::from_json_text(*bytes);
  if (!reread) return unexpected(EdgeError::config("re-parse own envelope: " + reread.error().text()));

  persist::queue::NewOutboundRow row;
  row.sender_key_id = local_signer_->key_id;
  row.destination_key_id = std::string(recipient);
  row.message_type = std::string(wire_name(MessageType::InlineText));
  row.edge_schema_version = std::string(kSchemaVersionText);
  row.envelope_bytes = Bytes(bytes->begin(), bytes->end());
  row.body_sha256 = reread->body_sha256();
  row.body_size_bytes = static_cast<std::int32_t>(std::min<std::size_t>(bytes->size(), 2147483647));
  row.requires_ack = true;
  row.ack_timeout_seconds = kDurableAckTimeoutSeconds;
  row.max_attempts = kDurableMaxAttempts;
  row.ttl_seconds = kDurableTtlSeconds;
  row.next_attempt_after = utc_now();
  auto id = queue_->enqueue_outbound(std::move(row)).run();
  if (!id) return unexpected(EdgeError::persist("enqueue_outbound: " + id.error().display()));

  std::uint64_t depth = 0;
  {
    std::lock_guard lock(metrics_mu_);
    ++metrics_.envelopes_sent_total[std::string(wire_name(MessageType::InlineText))];
    depth = ++metrics_.durable_queue_depth["durable"];
  }
  bus_->publish_resource(NetworkEvent::resource_pressure("durable_queue_depth", "count", static_cast<double>(depth),
                                                         "durable enqueue (ORVIMEdge#28 v0.19.0)",
                                                         EventSeverity::Info));
  return DurableEntry{std::move(*id), reread->body_sha256()};
}

Result<std::size_t, EdgeError> Edge::deliver_durable_batch(std::int64_t batch, std::int64_t retry_after_seconds,
                                                           std::string worker) {
  auto rows = queue_->claim_pending_outbound(batch, 30, std::move(worker)).run();
  if (!rows) return unexpected(EdgeError::persist("claim_pending_outbound: " + rows.error().display()));
  std::size_t taken = 0;
  for (const auto& row : *rows) {
    auto ok = deliver_durable_row(row, retry_after_seconds);
    if (!ok) return unexpected(ok.error());
    if (*ok) ++taken;
  }
  return taken;
}

Result<bool, EdgeError> Edge::deliver_durable_row(const persist::queue::OutboundRow& row,
                                                  std::int64_t retry_after_seconds) {
  return deliver_durable_row(row, std::function<std::int64_t()>([&] { return retry_after_seconds; }));
}

Result<bool, EdgeError> Edge::deliver_durable_row(const persist::queue::OutboundRow& row,
                                                  const std::function<std::int64_t()>& retry_after) {
  EdgeTransport& t = *transports_.front();
  const std::string tid(t.id());
  auto outcome = t.send(row.destination_key_id, row.envelope_bytes);
  if (outcome && outcome->kind != SendOutcome::Kind::Rejected) {
    reachability_->record(row.destination_key_id, tid, AttemptOutcome::delivered());
    auto marked = queue_->mark_transport_delivered(row.queue_id, tid).run();
    // A sweep may have taken the row back meanwhile (its lease lapsed): the
    // receiver has the message all the same and its receipt settles the row
    // once it awaits one again.
    if (!marked && marked.error().kind != persist::queue::OutboundErrorKind::InvalidTransition) {
      return unexpected(EdgeError::persist("mark_transport_delivered: " + marked.error().display()));
    }
    if (marked) settle_early_ack(row);
    return true;
  }
  const std::string cls = outcome ? outcome->code : std::string(outcome.error().code());
  const std::string detail =
      outcome ? fmt::format("reject {}: {}", outcome->code, outcome->message) : outcome.error().display();
  reachability_->record(row.destination_key_id, tid, AttemptOutcome::failed(cls));
  const UtcTime now = utc_now();
  const std::int64_t retry_after_seconds = retry_after();
  auto failed = queue_->mark_transport_failed(row.queue_id, cls, detail, tid,
                                              UtcTime{now.seconds + retry_after_seconds, now.nanos})
                    .run();
  if (!failed && failed.error().kind != persist::queue::OutboundErrorKind::InvalidTransition) {
    return unexpected(EdgeError::persist("mark_transport_failed: " + failed.error().display()));
  }
  return false;
}

Result<void, EdgeError> Edge::postpone_durable_row(const persist::queue::OutboundRow& row, std::string error_class,
                                                   std::string detail, std::int64_t retry_after_seconds) {
  const UtcTime now = utc_now();
  auto failed = queue_->mark_transport_failed(row.queue_id, std::move(error_class), std::move(detail),
                                              std::string(transports_.front()->id()),
                                              UtcTime{now.seconds + retry_after_seconds, now.nanos})
                    .run();
  if (!failed && failed.error().kind != persist::queue::OutboundErrorKind::InvalidTransition) {
    return unexpected(EdgeError::persist("mark_transport_failed: " + failed.error().display()));
  }
  return {};
}

bool Edge::resend_awaiting_row(const persist::queue::OutboundRow& row) {
  EdgeTransport& t = *transports_.front();
  auto outcome = t.send(row.destination_key_id, row.envelope_bytes);
  return outcome && outcome->kind != SendOutcome::Kind::Rejected;
}

Result<std::size_t, EdgeError> Edge::compact_delivery_record() {
  auto dropped = delivered_->compact();
  if (!dropped) return unexpected(EdgeError::persist(dropped.error().display()));
  return *dropped;
}

// --- receiving -------------------------------------------------------------

void Edge::register_handler(MessageType type, InboundHandler handler) {
  std::lock_guard lock(handlers_mu_);
  handlers_[type] = std::move(handler);
}

Result<VerifiedEnvelope, EdgeError> Edge::dispatch_inbound(const ListenerEvent& event) {
  std::string claimed_signer;
  return dispatch_inbound(event, claimed_signer);
}

Result<VerifiedEnvelope, EdgeError> Edge::dispatch_inbound(const ListenerEvent& event, std::string& claimed_signer) {
  return dispatch_item(event, claimed_signer, nullptr);
}

Result<VerifiedEnvelope, EdgeError> Edge::dispatch_item(const ListenerEvent& event, std::string& claimed_signer,
                                                        Bytes* take) {
  // What the probe-pattern observer learns of the sender: the transport's
  // authenticated sender when it names one, else the envelope's claim.
  claimed_signer.clear();
  const auto observe = [&](PeerOutcome outcome, std::string_view reason, std::string target) {
    if (!probe_observer_) return;
    PeerObservation o;
    o.subject_from_transport = event.sender_key_id && !event.sender_key_id->empty();
    o.subject_key_id = o.subject_from_transport ? *event.sender_key_id : claimed_signer;
    o.outcome = outcome;
    o.reason = std::string(reason);
    o.target = std::move(target);
    o.transport_id = event.transport_id;
    probe_observer_->observe(o, utc_now());
  };
  std::string misrouted_to;
  const auto refuse = [&](VerifyFailure f) {
    count(metrics_.verify_failures_total, std::string(f.code()));
    // The edge's own store failing says nothing about the peer.
    if (f.kind == VerifyFailureKind::Misrouted) {
      observe(PeerOutcome::Unserved, f.code(), misrouted_to);
    } else if (f.kind != VerifyFailureKind::SubstrateUnavailable) {
      observe(PeerOutcome::Refused, f.code(), {});
    }
    return unexpected(EdgeError::from(std::move(f)));
  };
  count(metrics_.transport_bytes_in_total, event.transport_id, event.bytes.size());
  auto env = verifier_.read(event.bytes);
  if (!env) return refuse(env.error());
  claimed_signer = env->signing_key_id;
  // Key ids are public values: a plain comparison leaks nothing.
  if (env->destination_key_id != local_key_id_) {
    misrouted_to = env->destination_key_id;
    return refuse(VerifyFailure::of(VerifyFailureKind::Misrouted));
  }

  // Trust gate on the claimed sender, before any signature work: a low score
  // is refused whoever signed; a high one still has to verify below.
  if (gate_ && gate_->scoring && config_.trust_threshold > 0.0) {
    auto score = gate_->scoring->score(env->signing_key_id, gate_->mode);
    if (score && *score < config_.trust_threshold) {
      dropped_low_trust_.fetch_add(1, std::memory_order_relaxed);
      NetworkEvent e;
      e.at = utc_now();
      e.kind = NetworkEventKind::TrustShortCircuited;
      e.severity = EventSeverity::Warning;
      e.message = "inbound envelope refused by the trust gate";
      e.peer_key_id = env->signing_key_id;
      e.transport_id = event.transport_id;
      bus_->publish_resource(e);
      observe(PeerOutcome::Refused, "trust_short_circuit", {});
      return unexpected(EdgeError::of(EdgeErrorKind::TrustShortCircuit, env->signing_key_id, fmt::format("{}", *score),
                                      fmt::format("{}", config_.trust_threshold)));
    }
    if (!score && score.error().kind == persist::federation::TrustScoring::ErrorKind::Backend) {
      return refuse(VerifyFailure::of(VerifyFailureKind::SubstrateUnavailable, "trust score: " + score.error().text));
    }
  }
  std::optional<std::string> durable_id;
  auto admitted = verifier_.authenticate(*env, utc_now(), &durable_id);
  if (!admitted) return refuse(admitted.error());

  VerifiedEnvelope v{std::move(*env), take != nullptr ? std::move(*take) : event.bytes, event.transport_id,
                     event.sender_key_id, event.received_at};
  const bool is_ack = v.envelope.message_type == MessageType::DeliveryAttestation && v.envelope.in_reply_to;
  // A durable receipt admitted on the durable lifetime alone (the clocks
  // differ by more than the window) is not in the replay map: it may close
  // the queue entry it names and nothing else, so no handler or feed sees it.
  if (*admitted == Admission::Durable && is_ack) {
    observe(PeerOutcome::Accepted, {}, {});
    count(metrics_.envelopes_received_total, std::string(wire_name(v.envelope.message_type)));
    if (auto settled = settle_ack(v); !settled) return unexpected(settled.error());
    return v;
  }
  const bool is_chunk_answer = v.envelope.message_type == MessageType::BlobChunkBody ||
                               v.envelope.message_type == MessageType::BlobChunkMiss;
  const bool is_content_answer =
      v.envelope.message_type == MessageType::ContentBody || v.envelope.message_type == MessageType::ContentMiss;
  InboundHandler handler;
  {
    std::lock_guard lock(handlers_mu_);
    if (auto it = handlers_.find(v.envelope.message_type); it != handlers_.end()) handler = it->second;
  }
  const bool is_inline_text = v.envelope.message_type == MessageType::InlineText;
  const bool has_subscribers = is_inline_text && inline_text_subscriber_count() > 0;
  if (!handler && !is_ack && !is_chunk_answer && !is_content_answer && !has_subscribers) {
    observe(PeerOutcome::Unserved, "no_handler", std::string(wire_name(v.envelope.message_type)));
    return unexpected(EdgeError::of(EdgeErrorKind::NoHandler, std::string(wire_name(v.envelope.message_type))));
  }
  observe(PeerOutcome::Accepted, {}, {});
  count(metrics_.envelopes_received_total, std::string(wire_name(v.envelope.message_type)));
  if (is_ack) {
    if (auto settled = settle_ack(v); !settled && !handler) return unexpected(settled.error());
  }
  if (is_chunk_answer && !settle_chunk_answer(v) && !handler) {
    return unexpected(EdgeError::handler("no outstanding request for this chunk from this holder"));
  }
  if (is_content_answer && !settle_content_answer(v) && !handler) {
    return unexpected(EdgeError::handler("no outstanding request for this content from this peer"));
  }
  // authenticate read the durable id (none unless inline text).
  if (durable_id) return dispatch_durable(std::move(v), *durable_id, handler, take == nullptr);
  if (handler) {
    if (auto h = handler(v); !h) return unexpected(EdgeError::handler(h.error()));
  }
  // An ephemeral text draws no receipt: no queue entry of its sender waits
  // for one, so it would cost an envelope each way and be refused there.
  if (is_inline_text) fan_out_inline_text(v);
  return publish_to_feed(std::move(v), take == nullptr);
}

// The pump drops the result: the feed can take the envelope itself.
VerifiedEnvelope Edge::publish_to_feed(VerifiedEnvelope v, bool hand_back) {
  if (!hand_back) {
    feed_.publish(std::move(v));
    return {};
  }
  feed_.publish(v);
  return v;
}

// A durable inline text reaches the host once: a copy of one already
// handled brings its receipt back (the first may have been lost) and goes
// no further; a copy of one still being handled is dropped (its receipt
// follows the handling). The receipt of a new one leaves only after the
// handler and every subscriber callback have returned, and after its id is
// on disk, so a crash either repeats nothing or loses nothing: before the
// record is written the sender still has no receipt and sends again; after
// it, the copy is answered from the record. (A crash between a callback's
// return and the record write hands the message over again.)
Result<VerifiedEnvelope, EdgeError> Edge::dispatch_durable(VerifiedEnvelope v, const std::string& durable_id,
                                                           const InboundHandler& handler, bool hand_back) {
  const std::string& sender = v.envelope.signing_key_id;
  AckTarget target = ack_target_of(v);
  // The last moment, by a receiving clock, at which the acceptance check
  // could take a copy of this message.
  const std::int64_t horizon = v.envelope.sent_at.seconds + durable_lifetime(config_);
  switch (delivered_->claim(sender, durable_id, horizon)) {
    case DeliveryRecord::Claim::Delivered:
      count(metrics_.durable_duplicates_total, "answered");
      if (config_.acknowledge_inline_text) acknowledge(std::move(target));
      return v;
    case DeliveryRecord::Claim::InFlight:
      count(metrics_.durable_duplicates_total, "in_flight");
      return v;
    case DeliveryRecord::Claim::Superseded: {
      // Older than anything the record still vouches for: it may have been
      // handed over long ago, so it is refused as a replay and answered
      // with nothing.
      count(metrics_.durable_duplicates_total, "superseded");
      count(metrics_.verify_failures_total, std::string(VerifyFailure::of(VerifyFailureKind::ReplayDetected).code()));
      return unexpected(EdgeError::from(VerifyFailure::of(VerifyFailureKind::ReplayDetected)));
    }
    case DeliveryRecord::Claim::New:
      break;
  }
  if (handler) {
    if (auto h = handler(v); !h) {
      delivered_->release(sender, durable_id);
      return unexpected(EdgeError::handler(h.error()));
    }
  }
  auto ticket = std::make_shared<DeliveryTicket>([weak = weak_from_this(), target, horizon](bool handled) {
    if (auto self = weak.lock()) self->end_durable(target, horizon, handled);
  });
  // Handed to no subscriber (there are none, or all went away meanwhile):
  // answered when the handler had it, else left for the next copy.
  if (fan_out_inline_text(v, ticket) == 0) {
    if (handler) {
      ticket->finish();
    } else {
      ticket->abandon();
    }
  }
  return publish_to_feed(std::move(v), hand_back);
}

void Edge::end_durable(const AckTarget& t, std::int64_t horizon, bool handled) {
  if (!handled) {
    delivered_->release(t.peer, *t.durable_id);
    return;
  }
  if (auto w = delivered_->complete(t.peer, *t.durable_id, horizon); !w) {
    // Kept in memory all the same, and written with the next entry or
    // compaction once the disk takes it; only a restart before then, with
    // a copy still to come, could hand the message over again.
    log::emit(log::Level::Warn, kTarget, "durable delivery not recorded on disk",
              {log::field("peer_key_id", t.peer), log::field("error", w.error().display())});
  }
  if (config_.acknowledge_inline_text) acknowledge(t);
}

std::pair<std::uint64_t, InlineTextReceiver> Edge::register_inline_text_subscriber() {
  const std::uint64_t id = next_subscriber_id_.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = make_inline_text_channel();
  std::lock_guard lock(subscribers_mu_);
  inline_subscribers_.insert_or_assign(id, std::move(tx));
  return {id, std::move(rx)};
}

bool Edge::unregister_inline_text_subscriber(std::uint64_t id) {
  std::optional<InlineTextSender> gone;  // closed after the lock is let go
  std::lock_guard lock(subscribers_mu_);
  auto it = inline_subscribers_.find(id);
  if (it == inline_subscribers_.end()) return false;
  gone.emplace(std::move(it->second));
  inline_subscribers_.erase(it);
  return true;
}

std::size_t Edge::inline_text_subscriber_count() const {
  std::lock_guard lock(subscribers_mu_);
  return inline_subscribers_.size();
}

// Hands a verified inline text to every subscriber. Sending only queues, so
// the inbound pump never waits for a host; a subscriber whose receiving end
// is gone is skipped (its entry stays until it is unregistered).
std::size_t Edge::fan_out_inline_text(const VerifiedEnvelope& v, const std::shared_ptr<DeliveryTicket>& ticket) {
  if (!ticket) {
    // No subscriber to take it: the body need not be read.
    std::lock_guard lock(subscribers_mu_);
    if (inline_subscribers_.empty()) return 0;
  }
  // The host gets the text that was sent (the body's "text" member), not
  // the body's JSON form.
  auto body = json::parse(v.envelope.body);
  const json::Value* text = body && body->is_object() ? body->find("text") : nullptr;
  if (text == nullptr || !text->is_string()) return 0;
  std::size_t taken = 0;
  std::size_t missed = 0;
  std::lock_guard lock(subscribers_mu_);
  if (ticket) ticket->arm(inline_subscribers_.size());
  for (auto& [id, tx] : inline_subscribers_) {
    if (tx.send({v.envelope.signing_key_id, text->as_string(), ticket})) {
      ++taken;
    } else {
      ++missed;
    }
  }
  // A subscriber whose receiving end is gone owes nothing; when nobody took
  // the message the caller settles the ticket.
  if (ticket && taken > 0) {
    for (std::size_t i = 0; i < missed; ++i) ticket->done();
  }
  return taken;
}

Edge::AckTarget Edge::ack_target_of(const VerifiedEnvelope& v) {
  AckTarget t;
  t.peer = v.envelope.signing_key_id;
  t.body_sha256 = v.envelope.body_sha256();
  t.envelope_sha256 = crypto::sha256(v.bytes);
  t.durable_id = durable_id_of(v.envelope);
  return t;
}

// The receipt a durable sender waits for: signed by this edge, addressed to
// the sender, naming the body it received (in_reply_to) and the exact
// envelope (envelope_sha256), so it can close only the queue entry that
// holds those bytes. Built and sent on the acknowledgement thread, so the
// pump goes on draining the inbound channel while a transport waits for its
// link.
void Edge::acknowledge(AckTarget t) {
  if (t.durable_id) {
    std::uint64_t left = receipts_to_drop_.load();
    while (left > 0 && !receipts_to_drop_.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
      count(metrics_.durable_receipts_total, "dropped_by_fault");
      log::emit(log::Level::Warn, kTarget, "durable receipt dropped by fault injection",
                {log::field("peer_key_id", t.peer)});
      return;
    }
    count(metrics_.durable_receipts_total, "queued");
  }
  const std::string peer = t.peer;
  auto job = [this, t = std::move(t)] {
    json::Value body = json::Value::object();
    body.set("body_sha256", json::Value::string(hex_encode(t.body_sha256)));
    if (t.durable_id) body.set("durable_id", json::Value::string(*t.durable_id));
    body.set("envelope_sha256", json::Value::string(hex_encode(t.envelope_sha256)));
    auto ack = build_signed(MessageType::DeliveryAttestation, t.peer, body, t.body_sha256);
    if (!ack) return;
    const std::string text = ack->to_json_text();
    auto sent = transports_.front()->send(t.peer, as_bytes(text));
    if (!sent) {
      log::emit(log::Level::Warn, kTarget, "delivery acknowledgement not sent",
                {log::field("peer_key_id", t.peer), log::field("error", sent.error().display())});
    }
  };
  if (!acks_.submit(std::move(job))) {
    log::emit(log::Level::Warn, kTarget, "delivery acknowledgement dropped: acknowledgement queue full or stopped",
              {log::field("event", "edge.ack.dropped"), log::field("peer_key_id", peer)});
  }
}

namespace {
// How many early receipts are kept, and for how long: enough to bridge the
// moment between a transport's hand-off and its record.
constexpr std::size_t kEarlyAcksKept = 64;
constexpr auto kEarlyAckLife = std::chrono::minutes(2);
}  // namespace

// A verified receipt closes the durable row it names, and only that row:
// the row awaiting a receipt for this body digest must be addressed to the
// receipt's signer and hold exactly the envelope the receipt names. The
// queue re-checks the receipt's signature and addressing against the row.
Result<void, EdgeError> Edge::settle_ack(const VerifiedEnvelope& v) {
  auto body = json::parse(v.envelope.body);
  const json::Value* named = body && body->is_object() ? body->find("envelope_sha256") : nullptr;
  if (named == nullptr || !named->is_string()) {
    return unexpected(EdgeError::handler("receipt refused: it names no envelope (envelope_sha256 missing)"));
  }
  // The receiver may answer before the transport's hand-off is recorded: the
  // row is still 'sending' and matches nothing. Such a receipt is kept and
  // applied once the row waits for it (settle_early_ack), instead of leaving
  // the row to the next re-send. The lock makes the match and the keeping one
  // step against settle_early_ack, so a receipt is matched here or found there.
  std::lock_guard lock(early_acks_mu_);
  auto row = queue_->match_ack_to_outbound(*v.envelope.in_reply_to).run();
  if (!row) return unexpected(EdgeError::persist("match_ack_to_outbound: " + row.error().display()));
  if (!*row) {
    const auto now = std::chrono::steady_clock::now();
    while (!early_acks_.empty() &&
           (early_acks_.size() >= kEarlyAcksKept || now - early_acks_.front().at > kEarlyAckLife)) {
      early_acks_.pop_front();
    }
    early_acks_.push_back(EarlyAck{*v.envelope.in_reply_to, v.envelope.signing_key_id, named->as_string(), v.bytes,
                                   v.envelope.sent_at, now});
    // Not refused: the receiver was meant to send it. It is early (the row
    // is not waiting yet), or one more answer to a copy of a message whose
    // row an earlier receipt closed already; either way it closes nothing
    // now and is kept only for the while an early one needs.
    log::emit(log::Level::Debug, kTarget, "receipt kept: no queue entry awaits it now",
              {log::field("peer_key_id", v.envelope.signing_key_id),
               log::field("body_sha256", hex_encode(*v.envelope.in_reply_to))});
    return {};
  }
  return apply_ack(**row, v.envelope.signing_key_id, named->as_string(), v.bytes, v.envelope.sent_at);
}

std::size_t Edge::early_receipts_kept() {
  std::lock_guard lock(early_acks_mu_);
  return early_acks_.size();
}

void Edge::settle_early_ack(const persist::queue::OutboundRow& row) {
  std::lock_guard lock(early_acks_mu_);
  auto it = std::find_if(early_acks_.begin(), early_acks_.end(), [&](const EarlyAck& a) {
    return a.digest == row.body_sha256 && a.signer == row.destination_key_id;
  });
  if (it == early_acks_.end()) return;
  EarlyAck ack = std::move(*it);
  early_acks_.erase(it);
  // A row that wants no receipt is delivered already.
  if (!row.requires_ack || std::chrono::steady_clock::now() - ack.at > kEarlyAckLife) return;
  if (auto applied = apply_ack(row, ack.signer, ack.named_envelope, ack.bytes, ack.signed_at); !applied) {
    log::emit(log::Level::Warn, kTarget, "early receipt not applied",
              {log::field("queue_id", row.queue_id), log::field("error", applied.error().display())});
  }
}

Result<void, EdgeError> Edge::apply_ack(const persist::queue::OutboundRow& r, const std::string& signer,
                                        const std::string& named_envelope, const Bytes& ack_bytes, UtcTime signed_at) {
  if (r.destination_key_id != signer) {
    return unexpected(EdgeError::handler("receipt refused: signed by " + signer + ", but queue entry " + r.queue_id +
                                         " is addressed to " + r.destination_key_id));
  }
  const std::string held = hex_encode(crypto::sha256(r.envelope_bytes));
  if (named_envelope != held) {
    return unexpected(EdgeError::handler("receipt refused: it names envelope " + named_envelope +
                                         ", not the envelope of queue entry " + r.queue_id + " (" + held + ")"));
  }
  // The receiver's clock may be off ours by up to the entry's lifetime (plus
  // the window): its receipt is taken when signed, by its clock, within that
  // much of the entry's life (enqueueing to expiry), and never for a time at
  // which no clock so close could have answered the entry.
  const std::int64_t ttl = std::clamp<std::int64_t>(r.ttl_seconds, 0, std::int64_t{1} << 40);
  const std::int64_t slack =
      ttl + static_cast<std::int64_t>(std::min<std::uint64_t>(config_.replay_window_secs, 1ULL << 40));
  const UtcTime earliest{r.enqueued_at.seconds - slack, r.enqueued_at.nanos};
  const UtcTime latest{r.enqueued_at.seconds + ttl + slack, r.enqueued_at.nanos};
  if (signed_at < earliest || signed_at > latest) {
    count(metrics_.verify_failures_total, std::string(VerifyFailure::of(VerifyFailureKind::ClockOffset).code()));
    return unexpected(EdgeError::handler(fmt::format(
        "receipt refused: signed by {} at {} s from the enqueueing of queue entry {}, outside its life of {} s and "
        "the {} s a clock may be off",
        signer, clock_offset_seconds(signed_at, r.enqueued_at), r.queue_id, r.ttl_seconds, slack)));
  }
  auto marked = queue_->mark_ack_received(r.queue_id, ack_bytes).run();
  if (!marked) return unexpected(EdgeError::persist("mark_ack_received: " + marked.error().display()));
  return {};
}

Result<std::pair<sas::Key32, sas::Key32>, EdgeError> Edge::sas_keys(std::string_view peer_key_id) {
  auto local = local_signer_->signer->public_key();
  if (!local) return unexpected(EdgeError::persist("classical public_key: " + local.error().message()));
  if (local->size() != 32) {
    return unexpected(EdgeError::config(fmt::format("local public key is {} bytes, expected 32", local->size())));
  }
  auto peer = keys_->lookup_public_key(peer_key_id);
  if (!peer) return unexpected(EdgeError::from(peer.error()));
  if (!*peer) {
    return unexpected(
        EdgeError::config(sas::SasError{sas::SasError::Kind::PeerNotFound, 0, std::string(peer_key_id)}.display()));
  }
  sas::Key32 mine{};
  std::copy(local->begin(), local->end(), mine.begin());
  return std::pair{mine, **peer};
}

Result<std::vector<std::string>, EdgeError> Edge::peer_sas(std::string_view peer_key_id, std::uint32_t words) {
  if (words == 0 || words > 23) {
    return unexpected(EdgeError::config(sas::SasError{sas::SasError::Kind::WordCount, words, {}}.display()));
  }
  auto keys = sas_keys(peer_key_id);
  if (!keys) return unexpected(keys.error());
  return *sas::peer_sas_words(keys->first, keys->second, words);
}

Result<std::string, EdgeError> Edge::peer_sas_digits(std::string_view peer_key_id, std::uint32_t digits) {
  if (digits == 0 || digits > 19) {
    return unexpected(EdgeError::config(sas::SasError{sas::SasError::Kind::DigitCount, digits, {}}.display()));
  }
  auto keys = sas_keys(peer_key_id);
  if (!keys) return unexpected(keys.error());
  return *sas::peer_sas_digits(keys->first, keys->second, digits);
}

std::shared_ptr<ChunkAnswerSlot> Edge::register_chunk_request(const std::string& blob_hex,
                                                              const std::string& chunk_hex,
                                                              const std::string& holder) {
  auto slot = std::make_shared<ChunkAnswerSlot>();
  std::shared_ptr<ChunkAnswerSlot> replaced;
  {
    std::lock_guard lock(chunks_mu_);
    if (chunks_stopped_) {
      slot->closed = true;
      return slot;
    }
    auto& entry = chunk_requests_[{blob_hex, chunk_hex, holder}];
    replaced = std::move(entry);
    entry = slot;
  }
  if (replaced) {
    std::lock_guard lock(replaced->mu);
    replaced->closed = true;
    replaced->cv.notify_all();
  }
  return slot;
}

bool Edge::spawn_chunk_request(std::function<void()> task) { return chunk_pool_.submit(std::move(task)); }

void Edge::forget_chunk_request(const std::string& blob_hex, const std::string& chunk_hex, const std::string& holder,
                                const std::shared_ptr<ChunkAnswerSlot>& slot) {
  std::lock_guard lock(chunks_mu_);
  auto it = chunk_requests_.find({blob_hex, chunk_hex, holder});
  if (it != chunk_requests_.end() && it->second == slot) chunk_requests_.erase(it);
}

// A chunk answer completes only the request made of the holder that signed
// it: another peer cannot answer in a holder's place.
bool Edge::settle_chunk_answer(const VerifiedEnvelope& v) {
  auto body = json::parse(v.envelope.body);
  if (!body || !body->is_object()) return false;
  const json::Value* blob = body->find("blob_sha256");
  const json::Value* chunk = body->find("chunk_sha256");
  if (!blob || !chunk || !blob->is_string() || !chunk->is_string()) return false;
  std::shared_ptr<ChunkAnswerSlot> slot;
  {
    std::lock_guard lock(chunks_mu_);
    auto it = chunk_requests_.find({blob->as_string(), chunk->as_string(), v.envelope.signing_key_id});
    if (it == chunk_requests_.end()) return false;
    slot = it->second;
    chunk_requests_.erase(it);
  }
  std::lock_guard lock(slot->mu);
  if (v.envelope.message_type == MessageType::BlobChunkBody) {
    const json::Value* data = body->find("data");
    auto bytes = data && data->is_string() ? base64_decode(data->as_string()) : Result<Bytes, CodecError>();
    if (!data || !data->is_string() || !bytes) {
      slot->closed = true;  // a malformed answer ends the request like silence
    } else {
      slot->is_body = true;
      slot->bytes = std::move(*bytes);
      slot->done = true;
    }
  } else {
    const json::Value* reason = body->find("reason");
    slot->reason = reason && reason->is_string() ? std::string(reason->as_string()) : std::string();
    slot->done = true;
  }
  slot->cv.notify_all();
  return true;
}

void Edge::start() {
  std::lock_guard lock(threads_mu_);
  if (pump_.joinable()) return;
  {
    std::lock_guard states(run_states_mu_);
    run_states_.clear();
    for (const auto& t : transports_) run_states_.push_back(TransportRunState{std::string(t->id()), true, {}, {}});
  }
  for (std::size_t i = 0; i < transports_.size(); ++i) {
    listeners_.emplace_back([this, i, t = transports_[i], sink = inbound_] {
      auto r = t->listen(sink);
      // When the edge stops (its owner shuts the transports down, then the
      // inbound channel closes) every listen ends, and that is no failure.
      // Otherwise the transport has stopped taking traffic in while the
      // edge still counts on it.
      const bool stopping = sink->closed() || stopping_.load(std::memory_order_acquire);
      std::string why = r ? std::string("listen ended without an error") : r.error().display();
      {
        std::lock_guard states(run_states_mu_);
        run_states_[i].listening = false;
        if (!stopping) {
          run_states_[i].error = why;
          run_states_[i].stopped_at = utc_now();
        }
      }
      if (stopping) {
        if (!r && t->started_listening()) {
          log::emit(log::Level::Warn, kTarget, "transport listen ended",
                    {log::field("transport_id", t->id()), log::field("error", why)});
        }
        return;
      }
      // Never started (a taken port, say): the start that awaits it fails
      // with this error; it did not stop, and saying so would be a second,
      // wrong report of the one failure.
      if (!t->started_listening()) {
        log::emit(log::Level::Debug, kTarget, "transport did not start listening",
                  {log::field("transport_id", t->id()), log::field("error", why)});
        return;
      }
      log::emit(log::Level::Error, kTarget, "transport stopped listening",
                {log::field("transport_id", t->id()), log::field("error", why)});
      NetworkEvent down = NetworkEvent::transport_state(NetworkEventKind::TransportDown, std::string(t->id()),
                                                        "transport stopped listening: " + why);
      down.severity = EventSeverity::Error;
      bus_->publish_interface(down);
    });
  }
  pump_ = std::thread([this] {
    while (auto item = inbound_->take()) route_item(*item);
  });
}

std::vector<Edge::TransportRunState> Edge::transport_states() const {
  std::lock_guard lock(run_states_mu_);
  if (!run_states_.empty()) return run_states_;
  std::vector<TransportRunState> out;
  for (const auto& t : transports_) out.push_back(TransportRunState{std::string(t->id()), false, {}, {}});
  return out;
}

void Edge::set_frame_handler(std::array<std::uint8_t, 4> magic, FrameHandler handler) {
  std::lock_guard lock(frames_mu_);
  if (handler) {
    frame_handlers_[magic] = std::move(handler);
  } else {
    frame_handlers_.erase(magic);
  }
}

void Edge::route_inbound(const ListenerEvent& event) {
  ListenerEvent own = event;
  route_item(own);
}

void Edge::route_item(ListenerEvent& event) {
  // Frames are told apart by their magic before any envelope check: an
  // envelope is JSON text and starts with '{', never with these bytes.
  if (event.bytes.size() >= 4 && event.bytes[0] != '{') {
    std::array<std::uint8_t, 4> magic{};
    std::copy_n(event.bytes.begin(), 4, magic.begin());
    FrameHandler handler;
    bool known = false;
    {
      std::lock_guard lock(frames_mu_);
      if (auto it = frame_handlers_.find(magic); it != frame_handlers_.end()) {
        handler = it->second;
        known = true;
      }
    }
    if (known) {
      handler(event);
      return;
    }
  }
  std::string signer;
  auto r = dispatch_item(event, signer, &event.bytes);
  if (!r) {
    // The transport's authenticated sender when it names one: a claim read
    // from the envelope is whatever its maker wrote.
    if (event.sender_key_id && !event.sender_key_id->empty()) signer = *event.sender_key_id;
    std::string cause(r.error().code());
    if (r.error().verify) cause += "/" + std::string(r.error().verify->code());
    refusals_.refused(signer, cause, event.transport_id, r.error().display());
  }
}

void Edge::begin_stop() { stopping_.store(true, std::memory_order_release); }

void Edge::stop() {
  begin_stop();
  // Chunk requests first: closing their answer slots ends their waits, so
  // the join below does not sit out their timeouts.
  std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<ChunkAnswerSlot>> waiting;
  {
    std::lock_guard lock(chunks_mu_);
    chunks_stopped_ = true;
    waiting.swap(chunk_requests_);
  }
  for (auto& [key, slot] : waiting) {
    std::lock_guard lock(slot->mu);
    slot->closed = true;
    slot->cv.notify_all();
  }
  chunk_pool_.stop();
  // Detections still queued for the store are dropped (counted).
  if (probe_observer_) probe_observer_->stop();
  std::lock_guard lock(threads_mu_);
  // The acknowledgement thread stops first, while the listen loops still
  // run: a send it is in the middle of may need their link events to end.
  // Acknowledgements still queued are dropped (counted).
  acks_.stop();
  answers_.stop();
  inbound_->close();
  if (pump_.joinable()) pump_.join();
  refusals_.flush();
  for (auto& t : listeners_) {
    if (t.joinable()) t.join();
  }
  listeners_.clear();
}

}  // namespace orvim::edge
