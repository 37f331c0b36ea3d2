// A group member's state and the operations the session layer needs:
// creating a group, committing Add and Remove proposals by value (always with
// an UpdatePath), producing a Welcome, joining from one, protecting and
// processing PrivateMessages, and the exporter.
//
// Each epoch's state is a value: committing or processing builds the next
// epoch's state beside the current one, and only a merge replaces it, so a
// failure before the merge leaves the group untouched. The replaced state's
// secrets are wiped on destruction. Only PrivateMessages are sent and
// accepted; pre-shared keys, external commits and proposals by reference are
// not supported.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/secret.hpp"
#include "edge/mls/key_schedule.hpp"
#include "edge/mls/messages.hpp"
#include "edge/mls/ratchet_tree.hpp"
#include "edge/mls/secret_tree.hpp"
#include "edge/mls/suite.hpp"

namespace orvim::mls {

// The private half of a KeyPackage, kept by whoever made it.
struct KeyPackageBundle {
  KeyPackage key_package;
  SecretBytes init_private;
  SecretBytes leaf_private;
  SecretBytes signature_private;  // Ed25519 seed
};

// make_key_package: a fresh KeyPackage for `identity`, signed with
// `signature_seed` (its public key goes into the leaf).
Result<KeyPackageBundle, MlsError> make_key_package(const CipherSuite& cs, ByteSpan identity,
                                                    const SecretBytes& signature_seed);
// key_package_ref: RefHash("MLS 1.0 KeyPackage Reference", kp).
Bytes key_package_ref(const CipherSuite& cs, const KeyPackage& kp);
// validate_key_package: signatures, suite, version and key separation.
Result<void, MlsError> validate_key_package(const CipherSuite& cs, const KeyPackage& kp);

struct OpenedWelcome {
  GroupSecrets secrets;
  GroupInfo group_info;
  EpochSecrets epoch;
};
// open_welcome: decrypt the group secrets meant for `key_package` and the
// GroupInfo, and check the GroupInfo's confirmation tag against the key
// schedule. The GroupInfo signature and the tree are checked by Group::join.
Result<OpenedWelcome, MlsError> open_welcome(const Welcome& welcome, const KeyPackage& key_package,
                                             const SecretBytes& init_private);

struct GroupState {
  CipherSuite cs{};
  GroupContext context;
  RatchetTree tree;
  std::uint32_t own_leaf = 0;
  std::map<std::uint32_t, SecretBytes> node_private;  // node index -> HPKE private key
  SecretBytes signature_private;
  SecretBytes init_secret;  // for the next epoch
  SecretBytes sender_data_secret;
  SecretBytes exporter_secret;
  SecretBytes membership_key;
  SecretBytes epoch_authenticator;
  Bytes interim_transcript_hash;
  std::shared_ptr<SecretTree> secret_tree;
  bool active = true;
};

struct CommitResult {
  Bytes commit;                  // serialized MLSMessage (PrivateMessage)
  std::optional<Bytes> welcome;  // serialized MLSMessage (Welcome), when members were added
};

struct ProcessedMessage {
  ContentType content_type = ContentType::Application;
  std::uint32_t sender = 0;
  Bytes application_data;
  std::optional<GroupState> staged;  // the next epoch, for commits
};

class Group {
 public:
  // create: a one-member group at epoch 0.
  static Result<Group, MlsError> create(const CipherSuite& cs, ByteSpan group_id, ByteSpan identity,
                                        const SecretBytes& signature_seed);
  // join: from a Welcome made for `bundle`'s KeyPackage (the tree must come
  // in the ratchet_tree extension).
  static Result<Group, MlsError> join(const Welcome& welcome, const KeyPackageBundle& bundle);

  // commit: stage a commit adding `adds` and removing the leaves `removes`;
  // the group stays in its epoch until merge_pending_commit.
  Result<CommitResult, MlsError> commit(const std::vector<KeyPackage>& adds,
                                        const std::vector<std::uint32_t>& removes);
  bool has_pending_commit() const { return pending_.has_value(); }
  Result<void, MlsError> merge_pending_commit();
  void clear_pending_commit() { pending_.reset(); }

  // process: decrypt and authenticate one MLSMessage of the current epoch.
  Result<ProcessedMessage, MlsError> process(const MlsMessage& message);
  Result<void, MlsError> merge_staged_commit(ProcessedMessage&& processed);

  Result<Bytes, MlsError> protect_application(ByteSpan data);
  Result<SecretBytes, MlsError> export_secret(ByteSpan label, ByteSpan context, std::size_t length) const;

  bool active() const { return state_.active; }
  std::uint64_t epoch() const { return state_.context.epoch; }
  const RatchetTree& tree() const { return state_.tree; }
  std::uint32_t own_leaf() const { return state_.own_leaf; }
  const GroupState& state() const { return state_; }

 private:
  explicit Group(GroupState s) : state_(std::move(s)) {}
  Result<Bytes, MlsError> protect(FramedContent content, ByteSpan confirmation_tag_or_empty, bool is_commit);

  GroupState state_;
  std::optional<GroupState> pending_;
};

}  // namespace orvim::mls
