// Content requests of the Edge: the waiter table, the request, the inbound
// settling of answers and the serving side (see content.hpp).
#include "edge/core/content.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "edge/core/edge.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::edge {

namespace {

// Asks one peer for content by its SHA-256 and blocks the caller until the request is settled, and
// answers such requests from peers on another thread. Both halves of a request meet in a map from
// digest to waiter under content_mu_: fetch_content files a waiter, sends and sleeps, while
// settle_content_answer takes the waiter out, fills it and wakes the sleeper. The map's mutex and
// a waiter's own mutex are never held together here, so their order cannot deadlock. Serving
// handlers just queue work; answer_request later calls the source and sends. The reachability
// ratios at the end have a lock of their own.
constexpr std::string_view kTarget = "orvim_edge::edge";

// Whole units with the fraction written only as far as it is not zero.
std::string with_fraction(std::uint64_t whole, std::uint64_t rest, std::uint64_t rest_scale, std::string_view unit) {
  if (rest == 0) return fmt::format("{}{}", whole, unit);
  // Pads with leading zeros to the width of rest_scale - 1, so the fraction keeps its place value:
  // 1050 ms gives whole 1 and rest 50, padded to "050", trimmed to "05" and written "1.05s".
  // Without the padding it would read "1.5s".
  std::string digits = fmt::format("{:0{}}", rest, std::to_string(rest_scale - 1).size());
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}{}", whole, digits, unit);
}

// Reads a SHA-256 written as hex text. An absent member, a non-string, a wrong length and
// undecodable text all give nullopt alike; the check for 32 decoded bytes also keeps the copy
// within the array.
std::optional<Digest32> digest_member(const json::Value& body, std::string_view name) {
  const json::Value* v = body.find(name);
  if (!v || !v->is_string() || v->as_string().size() != 64) return std::nullopt;
  auto bytes = hex_decode(v->as_string());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest32 d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

}  // namespace

std::string compact_duration_ms(std::uint64_t ms) {
  if (ms >= 1000) return with_fraction(ms / 1000, ms % 1000, 1000, "s");
  if (ms > 0) return fmt::format("{}ms", ms);
  return "0ns";
}

// Blocks the calling thread, first in the send and then on its own waiter. A miss is a successful
// result here; errors are a failed send, a timeout, wrong bytes or replacement by a newer request.
Result<ContentReply, EdgeError> Edge::fetch_content(std::string_view peer_key_id, const Digest32& sha256,
                                                    std::uint64_t timeout_ms) {
  auto waiter = std::make_shared<ContentWaiter>();
  waiter->peer_key_id = std::string(peer_key_id);
  std::shared_ptr<ContentWaiter> replaced;
  {
    std::lock_guard lock(content_mu_);
    // For a digest with no open request, operator[] creates a null entry, so `replaced` stays null
    // and nobody is closed.
    auto& entry = content_waiters_[sha256];
    replaced = std::exchange(entry, waiter);
  }
  if (replaced) {
    std::lock_guard lock(replaced->mu);
    replaced->closed = true;
    replaced->cv.notify_all();
  }
  // A failed send or a timeout removes this request's own waiter only: a newer
  // request for the same digest may have replaced it meanwhile, and must not
  // be cancelled by the older one's failure.
  const auto forget = [&] {
    std::lock_guard lock(content_mu_);
    auto it = content_waiters_.find(sha256);
    if (it != content_waiters_.end() && it->second == waiter) content_waiters_.erase(it);
  };

  auto sent = send(peer_key_id, ContentFetchBody{hex_encode(sha256), std::nullopt});
  if (!is_delivered(sent)) {
    forget();
    return unexpected(std::move(sent));
  }

  // The timer starts once the request has left. A timeout the clock cannot
  // hold waits without limit.
  using Clock = std::chrono::steady_clock;
  // Evaluated under waiter->mu before sleeping and again after each wakeup, so an answer that came
  // during the send returns at once and a spurious wakeup just sleeps again.
  const auto done = [&] { return waiter->reply.has_value() || waiter->failure.has_value() || waiter->closed; };
  std::unique_lock lock(waiter->mu);
  // The room left before the clock's last point, from now: a timeout beyond
  // it (not only one beyond the clock's unit) would wrap the deadline into
  // the past and end the wait at once.
  const auto start = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  // This test comes before the conversion to milliseconds, whose signed count could not hold the
  // largest 64-bit values.
  if (timeout_ms >= static_cast<std::uint64_t>(room.count())) {
    waiter->cv.wait(lock, done);
  } else if (!waiter->cv.wait_until(lock, start + std::chrono::milliseconds(timeout_ms), done)) {
    // forget takes content_mu_, so the waiter's mutex is given up first.
    lock.unlock();
    forget();
    return unexpected(EdgeError::config("fetch_content timeout after " + compact_duration_ms(timeout_ms)));
  }
  // Settling and replacing both take the waiter out of the map under content_mu_, so just one of
  // them reaches it: a reply and `closed` do not meet in one waiter.
  if (waiter->reply) return std::move(*waiter->reply);
  if (waiter->failure) return unexpected(std::move(*waiter->failure));
  return unexpected(EdgeError::config("fetch_content waiter closed before response arrived"));
}

// Counts digests with an open request, including those whose send is still running; a replaced
// waiter no longer counts.
std::size_t Edge::content_waiter_count() const {
  std::lock_guard lock(content_mu_);
  return content_waiters_.size();
}

std::optional<ContentAnswer> read_content_answer(bool is_miss, std::string_view body_text) {
  auto body = json::parse(body_text);
  if (!body || !body->is_object()) return std::nullopt;
  const auto sha = digest_member(*body, "sha256");
  if (!sha) return std::nullopt;
  // A missing member or one that is not a string reads as empty text rather than making the answer
  // unreadable.
  const auto text = [&](std::string_view name) -> std::string {
    const json::Value* m = body->find(name);
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  };
  ContentAnswer out{*sha, ContentReply{}};
  if (is_miss) {
    // The message type decides first: "data" in a miss body is ignored.
    out.outcome = ContentReply::miss(text("reason"));
  } else if (body->find("data") != nullptr) {
    // The presence of "data" picks this branch, so a body that also carries "external_uri" is
    // judged by its bytes alone.
    auto bytes = base64_decode(text("data"));
    const auto got = bytes ? crypto::sha256(*bytes) : crypto::Sha256Digest{};
    if (bytes && got == *sha) {
      out.outcome = ContentReply::of_bytes(std::move(*bytes));
    } else {
      VerifyFailure f = VerifyFailure::of(VerifyFailureKind::ContentIntegrity, hex_encode(*sha));
      f.text2 = bytes ? hex_encode(got) : std::string("(undecodable data)");
      out.outcome = EdgeError::from(std::move(f));
    }
  } else {
    // The pointer is handed on as text; no content is fetched or hashed on this path.
    out.outcome = ContentReply::external(text("external_uri"), text("external_sha256_hex"));
  }
  return out;
}

// True only when a waiter was completed. Parsing and hashing run before content_mu_ is taken, so a
// large body does not hold up other requests.
bool Edge::settle_content_answer(const VerifiedEnvelope& v) {
  auto answer = read_content_answer(v.envelope.message_type == MessageType::ContentMiss, v.envelope.body);
  if (!answer) return false;
  std::shared_ptr<ContentWaiter> waiter;
  {
    std::lock_guard lock(content_mu_);
    auto it = content_waiters_.find(answer->sha256);
    // An answer from another signer leaves the waiter in place, so the peer that was asked can
    // still complete it.
    if (it == content_waiters_.end() || it->second->peer_key_id != v.envelope.signing_key_id) return false;
    waiter = it->second;
    // Once erased, a repeated answer finds no waiter and returns false.
    content_waiters_.erase(it);
  }
  std::lock_guard lock(waiter->mu);
  if (auto* failure = std::get_if<EdgeError>(&answer->outcome)) {
    waiter->failure = std::move(*failure);
  } else {
    waiter->reply = std::move(std::get<ContentReply>(answer->outcome));
  }
  waiter->cv.notify_all();
  return true;
}

void Edge::serve_content(ContentSource source) {
  // Both handlers and their queued tasks share this one source, which lives as long as the last of
  // them.
  auto shared = std::make_shared<ContentSource>(std::move(source));
  for (MessageType type : {MessageType::ContentFetch, MessageType::BlobChunkFetch}) {
    register_handler(type, [this, shared](const VerifiedEnvelope& v) -> Result<void, std::string> {
      // The envelope is captured by value because the task runs after the handler has returned,
      // when the reference may no longer be valid. The task also uses `this`, so the Edge must
      // outlive it.
      if (!answers_.submit([this, shared, v] { answer_request(v, *shared); })) {
        log::emit(log::Level::Warn, kTarget, "content request dropped: answer queue full or stopped",
                  {log::field("event", "edge.content.dropped"), log::field("peer_key_id", v.envelope.signing_key_id)});
      }
      // A dropped request still counts as handled; the requester learns of it by its timeout.
      return {};
    });
  }
}

// One answer, built and sent on the answer thread. A request that does not
// read is not answered (the requester times out).
void Edge::answer_request(const VerifiedEnvelope& v, const ContentSource& source) {
  auto body = json::parse(v.envelope.body);
  if (!body || !body->is_object()) return;
  const bool chunk = v.envelope.message_type == MessageType::BlobChunkFetch;
  const auto sha = digest_member(*body, chunk ? "chunk_sha256" : "sha256");
  if (!sha) return;
  ContentRequest request{*sha, std::nullopt, v.envelope.signing_key_id};
  if (chunk) {
    request.blob_sha256 = digest_member(*body, "blob_sha256");
    if (!request.blob_sha256) return;
  }
  const ContentReply reply = source(request);

  json::Value answer = json::Value::object();
  MessageType type;
  if (chunk) {
    // Echoes the requester's own text for the blob digest, while the chunk digest is encoded
    // afresh from the parsed bytes.
    answer.set("blob_sha256", *body->find("blob_sha256"));
    answer.set("chunk_sha256", json::Value::string(hex_encode(*sha)));
    // An external reply counts as a miss for a chunk but as a body for plain content, so the two
    // tests differ on purpose; the switch below must fill in members that match the type chosen
    // here.
    type = reply.kind == ContentReply::Kind::Bytes ? MessageType::BlobChunkBody : MessageType::BlobChunkMiss;
  } else {
    answer.set("sha256", json::Value::string(hex_encode(*sha)));
    type = reply.kind == ContentReply::Kind::Miss ? MessageType::ContentMiss : MessageType::ContentBody;
  }
  switch (reply.kind) {
    case ContentReply::Kind::Bytes:
      answer.set("data", json::Value::string(base64_encode(reply.bytes)));
      break;
    case ContentReply::Kind::Miss:
      answer.set("reason", json::Value::string(reply.reason));
      break;
    case ContentReply::Kind::External:
      if (chunk) {
        // A chunk must come as bytes; a pointer elsewhere is a miss here.
        answer.set("reason", json::Value::string("chunk held externally: " + reply.external_uri));
      } else {
        answer.set("external_uri", json::Value::string(reply.external_uri));
        answer.set("external_sha256_hex", json::Value::string(reply.external_sha256_hex));
      }
      break;
  }
  auto sent = send_message(v.envelope.signing_key_id, type, answer, std::nullopt, v.envelope.body_sha256());
  // An answer the transport parked still goes out later.
  const bool parked = sent.kind == EdgeErrorKind::Config && sent.a == kQueuedOnEphemeral;
  if (!is_delivered(sent) && !parked) {
    log::emit(log::Level::Warn, kTarget, "content answer not sent",
              {log::field("event", "edge.content.answer_failed"), log::field("peer_key_id", v.envelope.signing_key_id),
               log::field("error", sent.display())});
  }
}

std::map<std::pair<std::string, std::string>, double> Edge::refresh_reachability_ratios() {
  const auto rows = reachability_->snapshot();
  std::lock_guard lock(ratios_mu_);
  for (const auto& r : rows) {
    // No attempts gives 0.0 instead of a division by zero, 8 successes in 10 attempts give 0.8,
    // and more successes than attempts are capped at 1.0.
    const double ratio =
        r.attempts == 0 ? 0.0 : std::min(1.0, static_cast<double>(r.successes) / static_cast<double>(r.attempts));
    reachability_ratios_[{r.peer_key_id, r.medium}] = ratio;
  }
  // Returns a copy made under the lock. Pairs absent from this snapshot keep their earlier ratio,
  // since nothing is erased here.
  return reachability_ratios_;
}

}  // namespace orvim::edge
