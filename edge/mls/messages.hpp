// Wire structures of the group protocol (RFC 9420) and their codecs.
//
// Every struct has write(ByteWriter&) and a static read(ByteReader&, T&) that
// returns false on malformed input; read never consumes on failure of the
// outer call in a way the caller depends on (callers discard the reader).
// Encodings are canonical (minimal length prefixes, presence bytes 0 or 1),
// so re-encoding a decoded value reproduces the signed bytes exactly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "edge/mls/key_schedule.hpp"

namespace orvim::mls {

inline constexpr std::uint16_t kCredentialBasic = 1;
inline constexpr std::uint16_t kExtRatchetTree = 0x0002;

enum class WireFormat : std::uint16_t { PublicMessage = 1, PrivateMessage = 2, Welcome = 3, GroupInfo = 4, KeyPackage = 5 };
enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };
enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };
enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };
enum class ProposalType : std::uint16_t { Add = 1, Update = 2, Remove = 3 };

struct Credential {
  std::uint16_t type = kCredentialBasic;
  Bytes identity;  // basic credentials only
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, Credential& out);
  friend bool operator==(const Credential&, const Credential&) = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, Capabilities& out);
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::KeyPackage;
  std::uint64_t not_before = 0, not_after = 0;  // key_package source
  Bytes parent_hash;                             // commit source
  std::vector<Extension> extensions;
  Bytes signature;

  // write_tbs: the signed part; group_id and leaf_index are appended for the
  // update and commit sources.
  void write_tbs(ByteWriter& w, ByteSpan group_id, std::uint32_t leaf_index) const;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, LeafNode& out);
  // write_content: every field but the signature.
  void write_content(ByteWriter& w) const;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;  // leaf indices, ascending
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, ParentNode& out);
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};

struct KeyPackage {
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = 0;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  void write_tbs(ByteWriter& w) const;
  void write(ByteWriter& w) const;
  Bytes encode() const;
  static bool read(ByteReader& r, KeyPackage& out);
};

struct HpkeCiphertextWire {
  Bytes kem_output, ciphertext;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, HpkeCiphertextWire& out);
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertextWire> encrypted_path_secret;
};
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, UpdatePath& out);
};

struct Proposal {
  ProposalType type = ProposalType::Add;
  KeyPackage add;           // Add
  LeafNode update;          // Update
  std::uint32_t remove = 0;  // Remove: the leaf index
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, Proposal& out);
};

// A commit's proposals are by value only; references are refused on read.
struct Commit {
  std::vector<Proposal> proposals;
  std::optional<UpdatePath> path;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, Commit& out);
};

struct Sender {
  SenderType type = SenderType::Member;
  std::uint32_t index = 0;  // leaf index (member) or sender index (external)
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, Sender& out);
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  ContentType content_type = ContentType::Application;
  Bytes application_data;
  Proposal proposal;
  Commit commit;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, FramedContent& out);
  // write_body / read_body: the content-type-selected part alone.
  void write_body(ByteWriter& w) const;
  static bool read_body(ByteReader& r, ContentType type, FramedContent& out);
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::PrivateMessage;
  FramedContent content;
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  void write_auth(ByteWriter& w) const;
  static bool read_auth(ByteReader& r, ContentType type, AuthenticatedContent& out);
};

// framed_content_tbs: the signed bytes of a message.
Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, const Bytes& group_context);
// confirmed_transcript_input: wire_format || FramedContent || signature<V>.
Bytes confirmed_transcript_input(const AuthenticatedContent& ac);

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, PrivateMessage& out);
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  void write_tbs(ByteWriter& w) const;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, GroupInfo& out);
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertextWire encrypted_group_secrets;
};
struct Welcome {
  std::uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  void write(ByteWriter& w) const;
  static bool read(ByteReader& r, Welcome& out);
};

struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<Bytes> path_secret;
  GroupSecrets() = default;
  GroupSecrets(const GroupSecrets&) = default;
  GroupSecrets(GroupSecrets&&) = default;
  GroupSecrets& operator=(const GroupSecrets&) = default;
  GroupSecrets& operator=(GroupSecrets&&) = default;
  ~GroupSecrets();  // wipes both secrets
  void write(ByteWriter& w) const;
  // read refuses pre-shared keys, which this library does not use.
  static bool read(ByteReader& r, GroupSecrets& out);
};

// MLSMessage: version, wire format, then one of the bodies.
struct MlsMessage {
  WireFormat wire_format = WireFormat::PrivateMessage;
  std::variant<PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  Bytes encode() const;
  // decode: the whole input must be one message. A PublicMessage is refused
  // as unsupported by the caller, so it is reported as malformed here.
  static Result<MlsMessage, MlsError> decode(ByteSpan bytes);
};

// Ratchet tree as carried in the ratchet_tree extension: optional<Node>
// per node index, trailing blanks omitted.
using TreeNode = std::variant<std::monostate, LeafNode, ParentNode>;
void write_ratchet_tree(ByteWriter& w, const std::vector<TreeNode>& nodes);
bool read_ratchet_tree(ByteReader& r, std::vector<TreeNode>& out);

template <class T>
Bytes encode(const T& v) {
  ByteWriter w;
  v.write(w);
  return w.take();
}
template <class T>
bool decode_all(ByteSpan b, T& out) {
  ByteReader r(b);
  return T::read(r, out) && r.empty();
}

}  // namespace orvim::mls

namespace orvim::mls {
// decode_all_tree: the whole input is one ratchet_tree extension body.
inline bool decode_all_tree(ByteSpan b, std::vector<TreeNode>& out) {
  ByteReader r(b);
  return read_ratchet_tree(r, out) && r.empty();
}
}  // namespace orvim::mls
