// Epoch keys of a real-time audio/video stream.
//
// The members of one stream form one group of the group-messaging library
// (edge/mls) with cipher suite 0x004D: X-Wing key encapsulation, ChaCha20-
// Poly1305, SHA-256 and Ed25519. Each group epoch yields one 32-byte EpochDek
// through the exporter; the DEK keys the inner layer of sealed A/V chunks.
//
// AvSession holds the group for one stream. Every roster change (a join, a
// leave, a batch, or convergence to a wanted roster) becomes exactly one
// Commit, which the session merges itself before handing it out with the
// Welcome for joiners, the new epoch number and the new DEK. Commits made by
// other members are applied with process_commit.
//
// Trust model, stated plainly: a member added without a KeyPackage of its own
// gets one minted by this session, whose private half stays in this session's
// key store. Such a member's leaf is controlled by the session that minted it,
// so for those members the group only authenticates the minting session, not
// the participant. Callers that hold a participant's own KeyPackage
// (Member::key_package, made by mint_joiner_key_material on the participant's
// node) avoid this; the participant then joins with process_welcome.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "edge/mls/group.hpp"

namespace orvim::edge::av {

inline constexpr std::uint16_t kMlsCiphersuiteXWing = 0x004D;
// The exporter label of the epoch DEK: 35 ASCII bytes, the same on every node.
inline constexpr std::string_view kEpochDekLabel = "orvim realtime-av epoch-dek seed v1";
static_assert(kEpochDekLabel.size() == 35);

using StreamId = std::array<std::uint8_t, 32>;

// EpochDek: 32 bytes, every copy overwritten with zeros when dropped.
class EpochDek {
 public:
  EpochDek() = default;
  explicit EpochDek(ByteSpan b);
  EpochDek(const EpochDek&) = default;
  EpochDek& operator=(const EpochDek&) = default;
  ~EpochDek() { secure_wipe(key_.data(), key_.size()); }
  ByteSpan bytes() const { return key_; }
  friend bool operator==(const EpochDek& a, const EpochDek& b) { return ct_equal(a.key_, b.key_); }

 private:
  std::array<std::uint8_t, 32> key_{};
};

struct PeerKexPubkeys {
  Bytes x25519_pub;                   // 32 bytes
  std::optional<Bytes> mlkem768_pub;  // only its presence is examined
};

struct Member {
  std::string key_id;
  PeerKexPubkeys kex_pubkeys;
  // The participant's own KeyPackage (an MLSMessage), when the caller has
  // one; without it the session mints one for the participant.
  std::optional<Bytes> key_package;
};

struct Join {
  Member member;
};
struct Leave {
  std::string key_id;
};
using RosterOp = std::variant<Join, Leave>;
struct SetRoster {
  std::vector<Member> members;
};
struct Batch {
  std::vector<RosterOp> ops;
};
using RosterChange = std::variant<Join, Leave, SetRoster, Batch>;

struct EpochAdvance {
  Bytes commit;
  std::vector<Bytes> welcomes;
  std::uint64_t epoch = 0;
  EpochDek dek;
};

enum class AvMlsErrorKind {
  PeerLacksMlKem,
  CiphersuiteUnavailable,
  GroupCreation,
  AddCommit,
  RemoveCommit,
  ProcessMessage,
  WelcomeProcessing,
  WireDeserialize,
  KeyPackageBuild,
  ExporterSecret,
  NotACommit,
  MemberNotFound,
  EmptyCommitBatch,
};

struct AvMlsError {
  AvMlsErrorKind kind{};
  std::string detail;  // the key id or the detail text, where the kind has one
  std::string text() const;
  std::string_view code() const;
  friend bool operator==(const AvMlsError&, const AvMlsError&) = default;
};

enum class AvSessionErrorKind {
  PeerLacksMlKem,
  WelcomeMalformed,
  NoJoinerMaterial,
  WelcomeRejected,
  AlreadyInitialized,
  Mls,
};

struct AvSessionError {
  AvSessionErrorKind kind{};
  std::string detail;          // key id or detail text
  std::optional<AvMlsError> mls;  // for kind Mls
  std::string text() const;
  std::string_view code() const;
  // from_mls: PeerLacksMlKem passes through, everything else is wrapped.
  static AvSessionError from_mls(AvMlsError e);
};

// The joiner's own KeyPackage and its private half.
struct JoinerKeyMaterial {
  std::string key_id;
  Bytes key_package;  // MLSMessage to hand to the member that adds us
  std::shared_ptr<mls::KeyPackageBundle> bundle;
};

namespace realtime_av_mls {
// mint_joiner_key_material: a KeyPackage for `key_id` with a fresh
// signature key, on the joining participant's own node.
Result<JoinerKeyMaterial, AvSessionError> mint_joiner_key_material(std::string_view key_id);
}  // namespace realtime_av_mls

inline constexpr std::string_view kJoinerPendingMessage =
    "AvSession used before process_welcome completed the joiner handshake";

class AvSession {
 public:
  static Result<std::pair<AvSession, EpochDek>, AvSessionError> create(const StreamId& stream_id,
                                                                       std::string_view own_key_id,
                                                                       const std::vector<Member>& initial_members);
  static AvSession new_joiner(const StreamId& stream_id, JoinerKeyMaterial material);
  AvSession(AvSession&&) noexcept = default;
  AvSession& operator=(AvSession&&) noexcept = default;
  AvSession(const AvSession&) = delete;
  AvSession& operator=(const AvSession&) = delete;

  // advance_epoch / process_commit need exclusive access. In the
  // joiner-pending state both throw std::logic_error(kJoinerPendingMessage)
  // and change nothing.
  Result<EpochAdvance, AvSessionError> advance_epoch(const RosterChange& change);
  Result<EpochDek, AvSessionError> process_commit(ByteSpan commit);
  Result<EpochDek, AvSessionError> process_welcome(ByteSpan welcome);

  std::uint64_t epoch() const { return epoch_; }
  std::size_t roster_size() const;  // throws like advance_epoch when joiner-pending
  const StreamId& stream_id() const { return stream_id_; }
  bool active() const { return group_ && group_->active(); }

 private:
  struct KeyStore;
  AvSession(const StreamId& id, std::shared_ptr<KeyStore> store) : stream_id_(id), store_(std::move(store)) {}

  struct Minted {
    mls::KeyPackage key_package;
    Bytes signature_public;
  };
  Result<Minted, AvMlsError> mint(const Member& member);
  Result<EpochDek, AvMlsError> export_dek() const;
  std::optional<std::uint32_t> find_leaf(std::string_view key_id) const;
  Result<EpochAdvance, AvMlsError> commit_add(const Member& member);
  Result<EpochAdvance, AvMlsError> commit_remove(const std::string& key_id);
  Result<EpochAdvance, AvMlsError> commit_batch(const std::vector<RosterOp>& ops);
  void require_joined() const;

  StreamId stream_id_{};
  std::shared_ptr<KeyStore> store_;
  std::shared_ptr<mls::Group> group_;
  std::map<std::string, Bytes> member_signature_keys_;
  std::uint64_t epoch_ = 0;
  std::optional<JoinerKeyMaterial> joiner_;
};

}  // namespace orvim::edge::av
