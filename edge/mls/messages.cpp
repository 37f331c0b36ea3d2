/*
 * Converts MLS structures to and from their wire bytes and builds the byte strings that signatures
 * and transcript hashes cover. Each structure writes its fields in order and reads them back in
 * the same order, nesting through shared vector helpers, and MlsMessage ties them together under a
 * version and wire format. Readers return false at the first bad field and may leave the output
 * partly filled, so a failed result must be discarded. Signatures are only carried here, not
 * verified.
 */
#include "edge/mls/messages.hpp"

#include "base/secret.hpp"
#include "edge/mls/tls.hpp"

namespace orvim::mls {
namespace {

// A vector body is built in its own writer and then prefixed.
template <class F>
void write_vec(ByteWriter& w, F&& body_fn) {
  // The length prefix comes before the body, but its value is known only once the body is
  // complete, hence the separate writer.
  ByteWriter body;
  body_fn(body);
  if (!body.ok()) {
    // A one-byte prefix can describe at most 255 bytes, so this write cannot succeed.
    w.write_prefixed(1, Bytes(256));  // propagate the error state
    return;
  }
  write_opaque(w, body.bytes());
}

// read_vec calls item(reader) until the vector body is used up.
template <class F>
bool read_vec(ByteReader& r, F&& item) {
  ByteReader body;
  if (!read_vector(r, body)) return false;
  // An empty vector succeeds without calling item. Each successful call must consume input, or the
  // loop would not end.
  while (!body.empty()) {
    if (!item(body)) return false;
  }
  return true;
}

void write_u16s(ByteWriter& w, const std::vector<std::uint16_t>& v) {
  write_vec(w, [&](ByteWriter& b) {
    for (auto x : v) b.write_u16_be(x);
  });
}
// An odd body length fails: 00 01 00 yields one value, and then the second read runs out of bytes.
bool read_u16s(ByteReader& r, std::vector<std::uint16_t>& out) {
  out.clear();
  return read_vec(r, [&](ByteReader& b) {
    std::uint16_t x;
    if (!b.read_u16_be(x)) return false;
    out.push_back(x);
    return true;
  });
}

void write_optional_presence(ByteWriter& w, bool present) { w.write_u8(present ? 1 : 0); }

}  // namespace

void Credential::write(ByteWriter& w) const {
  w.write_u16_be(type);
  write_opaque(w, identity);
}
// Only the basic credential type is accepted; for any other type the identity is not even read.
bool Credential::read(ByteReader& r, Credential& out) {
  return r.read_u16_be(out.type) && out.type == kCredentialBasic && read_opaque(r, out.identity);
}

// The order of the five lists is their only identification on the wire, so read must follow the
// same sequence.
void Capabilities::write(ByteWriter& w) const {
  for (const auto* v : {&versions, &cipher_suites, &extensions, &proposals, &credentials}) write_u16s(w, *v);
}
bool Capabilities::read(ByteReader& r, Capabilities& out) {
  return read_u16s(r, out.versions) && read_u16s(r, out.cipher_suites) && read_u16s(r, out.extensions) &&
         read_u16s(r, out.proposals) && read_u16s(r, out.credentials);
}

// The part shared by the signed form and the sent form. The source byte decides what follows it: a
// lifetime for key packages, a parent hash for commits, nothing extra for updates.
void LeafNode::write_content(ByteWriter& w) const {
  write_opaque(w, encryption_key);
  write_opaque(w, signature_key);
  credential.write(w);
  capabilities.write(w);
  w.write_u8(static_cast<std::uint8_t>(source));
  if (source == LeafNodeSource::KeyPackage) {
    w.write_u64_be(not_before);
    w.write_u64_be(not_after);
  } else if (source == LeafNodeSource::Commit) {
    write_opaque(w, parent_hash);
  }
  write_extensions(w, extensions);
}

void LeafNode::write_tbs(ByteWriter& w, ByteSpan group_id, std::uint32_t leaf_index) const {
  write_content(w);
  // Leaves made for an update or commit are signed together with their group and position, so the
  // signature does not fit elsewhere. A key package leaf is made before either is known, so both
  // are left out.
  if (source != LeafNodeSource::KeyPackage) {
    write_opaque(w, group_id);
    w.write_u32_be(leaf_index);
  }
}

void LeafNode::write(ByteWriter& w) const {
  write_content(w);
  write_opaque(w, signature);
}

bool LeafNode::read(ByteReader& r, LeafNode& out) {
  std::uint8_t src;
  if (!read_opaque(r, out.encryption_key) || !read_opaque(r, out.signature_key) ||
      !Credential::read(r, out.credential) || !Capabilities::read(r, out.capabilities) || !r.read_u8(src)) {
    return false;
  }
  out.source = static_cast<LeafNodeSource>(src);
  // Fields the source does not carry are reset, so reading into a used object leaves no old values
  // behind.
  out.parent_hash.clear();
  out.not_before = out.not_after = 0;
  switch (out.source) {
    case LeafNodeSource::KeyPackage:
      if (!r.read_u64_be(out.not_before) || !r.read_u64_be(out.not_after)) return false;
      break;
    case LeafNodeSource::Update: break;
    case LeafNodeSource::Commit:
      if (!read_opaque(r, out.parent_hash)) return false;
      break;
    // The source came straight from a byte, so values outside the three known ones are refused
    // here.
    default: return false;
  }
  return read_extensions(r, out.extensions) && read_opaque(r, out.signature);
}

void ParentNode::write(ByteWriter& w) const {
  write_opaque(w, encryption_key);
  write_opaque(w, parent_hash);
  write_vec(w, [&](ByteWriter& b) {
    for (auto x : unmerged_leaves) b.write_u32_be(x);
  });
}
// The list is cleared first because the callback only appends.
bool ParentNode::read(ByteReader& r, ParentNode& out) {
  out.unmerged_leaves.clear();
  return read_opaque(r, out.encryption_key) && read_opaque(r, out.parent_hash) &&
         read_vec(r, [&](ByteReader& b) {
           std::uint32_t x;
           if (!b.read_u32_be(x)) return false;
           out.unmerged_leaves.push_back(x);
           return true;
         });
}

// The leaf goes in with its own signature, so the outer signature covers that one too. Signer and
// verifier both need exactly these bytes, which is why write builds on this method.
void KeyPackage::write_tbs(ByteWriter& w) const {
  w.write_u16_be(version);
  w.write_u16_be(cipher_suite);
  write_opaque(w, init_key);
  leaf_node.write(w);
  write_extensions(w, extensions);
}
void KeyPackage::write(ByteWriter& w) const {
  write_tbs(w);
  write_opaque(w, signature);
}
// The qualification is needed: inside the class, plain encode would find this member and not the
// free function.
Bytes KeyPackage::encode() const { return mls::encode(*this); }
bool KeyPackage::read(ByteReader& r, KeyPackage& out) {
  return r.read_u16_be(out.version) && r.read_u16_be(out.cipher_suite) && read_opaque(r, out.init_key) &&
         LeafNode::read(r, out.leaf_node) && read_extensions(r, out.extensions) && read_opaque(r, out.signature);
}

void HpkeCiphertextWire::write(ByteWriter& w) const {
  write_opaque(w, kem_output);
  write_opaque(w, ciphertext);
}
bool HpkeCiphertextWire::read(ByteReader& r, HpkeCiphertextWire& out) {
  return read_opaque(r, out.kem_output) && read_opaque(r, out.ciphertext);
}

// Two nested levels: each path node carries its key and its own vector of ciphertexts. Each level
// gets its own length prefix.
void UpdatePath::write(ByteWriter& w) const {
  leaf_node.write(w);
  write_vec(w, [&](ByteWriter& b) {
    for (const auto& n : nodes) {
      write_opaque(b, n.encryption_key);
      write_vec(b, [&](ByteWriter& c) {
        for (const auto& ct : n.encrypted_path_secret) ct.write(c);
      });
    }
  });
}
bool UpdatePath::read(ByteReader& r, UpdatePath& out) {
  out.nodes.clear();
  return LeafNode::read(r, out.leaf_node) && read_vec(r, [&](ByteReader& b) {
           // A new node for each round, so ciphertexts of one node cannot spill into the next.
           UpdatePathNode n;
           if (!read_opaque(b, n.encryption_key)) return false;
           if (!read_vec(b, [&](ByteReader& c) {
                 HpkeCiphertextWire ct;
                 if (!HpkeCiphertextWire::read(c, ct)) return false;
                 n.encrypted_path_secret.push_back(std::move(ct));
                 return true;
               })) {
             return false;
           }
           out.nodes.push_back(std::move(n));
           return true;
         });
}

// Only the member that matches type is written; the others are ignored even if they hold data.
void Proposal::write(ByteWriter& w) const {
  w.write_u16_be(static_cast<std::uint16_t>(type));
  switch (type) {
    case ProposalType::Add: add.write(w); break;
    case ProposalType::Update: update.write(w); break;
    case ProposalType::Remove: w.write_u32_be(remove); break;
  }
}
bool Proposal::read(ByteReader& r, Proposal& out) {
  std::uint16_t t;
  if (!r.read_u16_be(t)) return false;
  out.type = static_cast<ProposalType>(t);
  switch (out.type) {
    case ProposalType::Add: return KeyPackage::read(r, out.add);
    case ProposalType::Update: return LeafNode::read(r, out.update);
    case ProposalType::Remove: return r.read_u32_be(out.remove);
  }
  // Reached for any proposal type not listed above. Proposals have no outer length, so an unknown
  // one could not be skipped anyway.
  return false;
}

void Commit::write(ByteWriter& w) const {
  write_vec(w, [&](ByteWriter& b) {
    for (const auto& p : proposals) {
      b.write_u8(1);  // by value
      p.write(b);
    }
  });
  write_optional_presence(w, path.has_value());
  if (path) path->write(w);
}
bool Commit::read(ByteReader& r, Commit& out) {
  out.proposals.clear();
  // Cleared up front so that a commit without a path does not keep the path of an earlier read.
  out.path.reset();
  if (!read_vec(r, [&](ByteReader& b) {
        std::uint8_t kind;
        Proposal p;
        // Kind 1 means the proposal itself is included. Any other kind, such as a reference to an
        // earlier proposal, makes the whole commit fail.
        if (!b.read_u8(kind) || kind != 1 || !Proposal::read(b, p)) return false;
        out.proposals.push_back(std::move(p));
        return true;
      })) {
    return false;
  }
  bool present;
  if (!read_presence(r, present)) return false;
  if (!present) return true;
  // The path is read in place. If that fails, out.path is set but incomplete.
  out.path.emplace();
  return UpdatePath::read(r, *out.path);
}

void Sender::write(ByteWriter& w) const {
  w.write_u8(static_cast<std::uint8_t>(type));
  // Only these two sender types carry an index; read makes the same choice, and the two must stay
  // in step.
  if (type == SenderType::Member || type == SenderType::External) w.write_u32_be(index);
}
bool Sender::read(ByteReader& r, Sender& out) {
  std::uint8_t t;
  if (!r.read_u8(t) || t < 1 || t > 4) return false;
  out.type = static_cast<SenderType>(t);
  // Senders without an index report 0, so index has meaning only together with type.
  out.index = 0;
  if (out.type == SenderType::Member || out.type == SenderType::External) return r.read_u32_be(out.index);
  return true;
}

void FramedContent::write_body(ByteWriter& w) const {
  switch (content_type) {
    case ContentType::Application: write_opaque(w, application_data); break;
    case ContentType::Proposal: proposal.write(w); break;
    case ContentType::Commit: commit.write(w); break;
  }
}
// The type is passed in and not read, because it can be known from outside the body, as with the
// content_type field of PrivateMessage.
bool FramedContent::read_body(ByteReader& r, ContentType type, FramedContent& out) {
  out.content_type = type;
  switch (type) {
    case ContentType::Application: return read_opaque(r, out.application_data);
    case ContentType::Proposal: return Proposal::read(r, out.proposal);
    case ContentType::Commit: return Commit::read(r, out.commit);
  }
  return false;
}
void FramedContent::write(ByteWriter& w) const {
  write_opaque(w, group_id);
  w.write_u64_be(epoch);
  sender.write(w);
  write_opaque(w, authenticated_data);
  w.write_u8(static_cast<std::uint8_t>(content_type));
  write_body(w);
}
bool FramedContent::read(ByteReader& r, FramedContent& out) {
  std::uint8_t t;
  // The chain stops at the first failure, so t is checked to lie in 1 to 3 before it is cast and
  // used to choose the body.
  return read_opaque(r, out.group_id) && r.read_u64_be(out.epoch) && Sender::read(r, out.sender) &&
         read_opaque(r, out.authenticated_data) && r.read_u8(t) && t >= 1 && t <= 3 &&
         read_body(r, static_cast<ContentType>(t), out);
}

// The confirmation tag is present only on commits. read_auth needs the type from its caller, since
// these bytes alone do not show whether a tag follows.
void AuthenticatedContent::write_auth(ByteWriter& w) const {
  write_opaque(w, signature);
  if (content.content_type == ContentType::Commit) write_opaque(w, confirmation_tag);
}
bool AuthenticatedContent::read_auth(ByteReader& r, ContentType type, AuthenticatedContent& out) {
  if (!read_opaque(r, out.signature)) return false;
  if (type == ContentType::Commit) return read_opaque(r, out.confirmation_tag);
  return true;
}

// The bytes a content signature covers. Version and wire format come first, so a signature made
// for one wire format does not hold for another.
Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, const Bytes& group_context) {
  ByteWriter w;
  w.write_u16_be(kProtocolVersionMls10);
  w.write_u16_be(static_cast<std::uint16_t>(wf));
  content.write(w);
  // Members and external joiners sign over the group state as well, which ties the signature to
  // that epoch. The context is appended without a length, so it must already be encoded; for other
  // senders the argument is ignored.
  if (content.sender.type == SenderType::Member || content.sender.type == SenderType::NewMemberCommit) {
    w.write_bytes(group_context);
  }
  return w.take();
}

// The signature is included but the confirmation tag is not: the tag is computed from the hash of
// this input, so it cannot be part of it.
Bytes confirmed_transcript_input(const AuthenticatedContent& ac) {
  ByteWriter w;
  w.write_u16_be(static_cast<std::uint16_t>(ac.wire_format));
  ac.content.write(w);
  write_opaque(w, ac.signature);
  return w.take();
}

void PrivateMessage::write(ByteWriter& w) const {
  write_opaque(w, group_id);
  w.write_u64_be(epoch);
  w.write_u8(static_cast<std::uint8_t>(content_type));
  write_opaque(w, authenticated_data);
  write_opaque(w, encrypted_sender_data);
  write_opaque(w, ciphertext);
}
bool PrivateMessage::read(ByteReader& r, PrivateMessage& out) {
  std::uint8_t t;
  // The content type stays readable outside the ciphertext and is limited to 1 to 3 before the
  // cast.
  if (!read_opaque(r, out.group_id) || !r.read_u64_be(out.epoch) || !r.read_u8(t) || t < 1 || t > 3) return false;
  out.content_type = static_cast<ContentType>(t);
  return read_opaque(r, out.authenticated_data) && read_opaque(r, out.encrypted_sender_data) &&
         read_opaque(r, out.ciphertext);
}

// The signer's index is inside the signed bytes, so it cannot be changed without breaking the
// signature.
void GroupInfo::write_tbs(ByteWriter& w) const {
  group_context.write(w);
  write_extensions(w, extensions);
  write_opaque(w, confirmation_tag);
  w.write_u32_be(signer);
}
void GroupInfo::write(ByteWriter& w) const {
  write_tbs(w);
  write_opaque(w, signature);
}
bool GroupInfo::read(ByteReader& r, GroupInfo& out) {
  return GroupContext::read(r, out.group_context) && read_extensions(r, out.extensions) &&
         read_opaque(r, out.confirmation_tag) && r.read_u32_be(out.signer) && read_opaque(r, out.signature);
}

void Welcome::write(ByteWriter& w) const {
  w.write_u16_be(cipher_suite);
  write_vec(w, [&](ByteWriter& b) {
    for (const auto& s : secrets) {
      write_opaque(b, s.new_member);
      s.encrypted_group_secrets.write(b);
    }
  });
  write_opaque(w, encrypted_group_info);
}
// Reads one entry per new member, each with its own encrypted secrets, then the single GroupInfo
// ciphertext shared by all of them. Finding the entry for a given key package is left to the
// caller.
bool Welcome::read(ByteReader& r, Welcome& out) {
  out.secrets.clear();
  return r.read_u16_be(out.cipher_suite) && read_vec(r, [&](ByteReader& b) {
           EncryptedGroupSecrets s;
           if (!read_opaque(b, s.new_member) || !HpkeCiphertextWire::read(b, s.encrypted_group_secrets)) return false;
           out.secrets.push_back(std::move(s));
           return true;
         }) && read_opaque(r, out.encrypted_group_info);
}

// Both secrets are held as plain Bytes, so they are cleared explicitly here. The path secret is
// optional and is touched only when set.
GroupSecrets::~GroupSecrets() {
  secure_wipe(joiner_secret.data(), joiner_secret.size());
  if (path_secret) secure_wipe(path_secret->data(), path_secret->size());
}

void GroupSecrets::write(ByteWriter& w) const {
  write_opaque(w, joiner_secret);
  write_optional_presence(w, path_secret.has_value());
  if (path_secret) write_opaque(w, *path_secret);
  write_opaque(w, {});  // no pre-shared keys
}
bool GroupSecrets::read(ByteReader& r, GroupSecrets& out) {
  bool present;
  if (!read_opaque(r, out.joiner_secret) || !read_presence(r, present)) return false;
  // Dropped before the presence flag is acted on, so an absent path secret really reads as absent.
  out.path_secret.reset();
  if (present) {
    Bytes ps;
    if (!read_opaque(r, ps)) return false;
    out.path_secret = std::move(ps);
  }
  ByteReader psks;
  // The PSK list must be there but empty. A Welcome that relies on pre-shared keys is refused
  // here, before a wrong epoch secret could be derived.
  return read_vector(r, psks) && psks.empty();
}

// The wire format comes from its own field, not from the type held in body. Whoever fills the
// message must keep the two in agreement, or the receiver will parse the body as the wrong
// structure.
Bytes MlsMessage::encode() const {
  ByteWriter w;
  w.write_u16_be(kProtocolVersionMls10);
  w.write_u16_be(static_cast<std::uint16_t>(wire_format));
  std::visit([&](const auto& b) { b.write(w); }, body);
  return w.take();
}

// Reads the header, picks the body type from the wire format and parses it. An unsupported version
// or a public message gives Unsupported; damaged or unknown input gives a malformed error.
Result<MlsMessage, MlsError> MlsMessage::decode(ByteSpan bytes) {
  ByteReader r(bytes);
  std::uint16_t version, wf;
  if (!r.read_u16_be(version) || !r.read_u16_be(wf)) return unexpected(malformed("MLS message header"));
  if (version != kProtocolVersionMls10) {
    return unexpected(mls_error(MlsErrorKind::Unsupported, "unsupported protocol version"));
  }
  MlsMessage m;
  m.wire_format = static_cast<WireFormat>(wf);
  bool ok = false;
  switch (m.wire_format) {
    // emplace switches the variant to the matching type and the reader fills it in place, so a
    // decoded message always has a body that agrees with its wire format.
    case WireFormat::PrivateMessage: ok = PrivateMessage::read(r, m.body.emplace<PrivateMessage>()); break;
    case WireFormat::Welcome: ok = Welcome::read(r, m.body.emplace<Welcome>()); break;
    case WireFormat::GroupInfo: ok = GroupInfo::read(r, m.body.emplace<GroupInfo>()); break;
    case WireFormat::KeyPackage: ok = KeyPackage::read(r, m.body.emplace<KeyPackage>()); break;
    case WireFormat::PublicMessage:
      return unexpected(mls_error(MlsErrorKind::Unsupported, "public messages are refused"));
    default: return unexpected(malformed("MLS message: unknown wire format"));
  }
  // Leftover bytes after a valid body are an error too, so a message cannot carry unparsed data at
  // its end.
  if (!ok || !r.empty()) return unexpected(malformed("MLS message body"));
  return m;
}

void write_ratchet_tree(ByteWriter& w, const std::vector<TreeNode>& nodes) {
  // Trailing blank nodes are dropped: with seven nodes of which the last two are blank, n becomes
  // 5. Blanks further left are kept, since position is what identifies a node. A fully blank tree
  // is written as an empty vector, which read_ratchet_tree refuses.
  std::size_t n = nodes.size();
  while (n > 0 && std::holds_alternative<std::monostate>(nodes[n - 1])) --n;
  write_vec(w, [&](ByteWriter& b) {
    for (std::size_t i = 0; i < n; ++i) {
      if (const auto* leaf = std::get_if<LeafNode>(&nodes[i])) {
        // The first byte marks the node as present, the second gives its type: 1 for a leaf, 2 for
        // a parent.
        b.write_u8(1);
        b.write_u8(1);
        leaf->write(b);
      } else if (const auto* parent = std::get_if<ParentNode>(&nodes[i])) {
        b.write_u8(1);
        b.write_u8(2);
        parent->write(b);
      } else {
        // A blank is this single byte with no type after it; the reader deduces the kind from the
        // index.
        b.write_u8(0);
      }
    }
  });
}

// Rebuilds the array by appending, so the size before each append is the index of the node being
// read. A three-node tree must arrive as leaf, parent, leaf, where any but the last may be blank.
bool read_ratchet_tree(ByteReader& r, std::vector<TreeNode>& out) {
  out.clear();
  if (!read_vec(r, [&](ByteReader& b) {
        bool present;
        if (!read_presence(b, present)) return false;
        if (!present) {
          out.emplace_back();
          return true;
        }
        std::uint8_t type;
        if (!b.read_u8(type)) return false;
        // Leaves sit at even indices, parents at odd ones.
        const bool leaf_slot = out.size() % 2 == 0;
        // The type must match the slot, so a parent at index 0 or a leaf at index 1 is refused.
        // The slot was worked out beforehand because emplace_back changes the size.
        if (type == 1 && leaf_slot) return LeafNode::read(b, out.emplace_back().emplace<LeafNode>());
        if (type == 2 && !leaf_slot) return ParentNode::read(b, out.emplace_back().emplace<ParentNode>());
        return false;
      })) {
    return false;
  }
  // The last node must be present (trailing blanks are omitted) and the
  // count must be odd (a whole number of leaves).
  return !out.empty() && out.size() % 2 == 1 && !std::holds_alternative<std::monostate>(out.back());
}

}  // namespace orvim::mls
