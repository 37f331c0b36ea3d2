/*
 * Keeps the MLS group of one stream and exports from it a 32-byte key for each epoch. A session
 * starts either in create(), which builds the group, or in new_joiner(), which stays without a
 * group until process_welcome() succeeds. The member making a roster change calls advance_epoch(),
 * which commits, merges and exports; the others follow by giving that Commit to process_commit().
 * The epoch number held by the session moves only once a key for the new epoch has been exported.
 * Errors of the MLS layer reach callers wrapped by AvSessionError::from_mls().
 */
#include "edge/av/session_epoch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "orvim-crypto/ed25519.hpp"

namespace orvim::edge::av {

namespace {

using mls::MlsError;

// Looked up on first use and then shared, so that key packages, their references and the group all
// use one suite.
const mls::CipherSuite& suite() {
  static const mls::CipherSuite cs = *mls::CipherSuite::from_id(kMlsCiphersuiteXWing);
  return cs;
}

AvMlsError mls_err(AvMlsErrorKind k, std::string detail = {}) { return AvMlsError{k, std::move(detail)}; }

// Identities read as text: invalid UTF-8 sequences become U+FFFD, one per
// maximal invalid subpart.
std::string lossy_utf8(ByteSpan b) {
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t need = 0;
    // Limits for the second byte of a sequence; later bytes always range from 0x80 to 0xBF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // Some lead bytes narrow the second byte. After 0xE0 a value under 0xA0 would be an overlong
      // form, and after 0xED one above 0x9F would be a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // The same for four bytes: under 0x90 after 0xF0 is overlong, and above 0x8F after 0xF4 lies
      // beyond U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Lone continuation bytes, 0xC0, 0xC1 and everything from 0xF5 up cannot begin a sequence,
      // so each is replaced by itself.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Counts how many bytes fit, the lead byte included. For E2 82 41 the loop stops at j = 2, one
    // U+FFFD stands for the first two bytes, and 41 is read afresh as the letter A.
    std::size_t j = 1;
    for (; j <= need; ++j) {
      // Input that ends inside a sequence is treated like a wrong byte.
      if (i + j >= b.size()) break;
      const std::uint8_t d = b[i + j];
      const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    // j passes need only when every continuation byte was in range. Otherwise i moves on by j,
    // which is at least 1, so the loop always makes progress.
    if (j > need) {
      out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += j;
    }
  }
  return out;
}

bool lacks_mlkem(const Member& m) { return !m.kex_pubkeys.mlkem768_pub.has_value(); }

}  // namespace

// The in-memory key store shared by the session and its group: the own
// signature key and the private half of every KeyPackage this session minted.
struct AvSession::KeyStore {
  // Signs as this member. Set by create() from a fresh seed, or by process_welcome() from the
  // joiner's bundle.
  SecretBytes own_signature_seed;
  // Filled by mint() only for members who supplied no KeyPackage of their own.
  std::map<Bytes, mls::KeyPackageBundle> minted;  // by KeyPackageRef
};

EpochDek::EpochDek(ByteSpan b) {
  // Input of any other length is not copied. export_dek() therefore checks the length before it
  // constructs a key.
  if (b.size() == key_.size()) std::copy(b.begin(), b.end(), key_.begin());
}

std::string_view AvMlsError::code() const {
  switch (kind) {
    case AvMlsErrorKind::PeerLacksMlKem: return "peer_lacks_ml_kem";
    case AvMlsErrorKind::CiphersuiteUnavailable: return "ciphersuite_unavailable";
    case AvMlsErrorKind::GroupCreation: return "group_creation";
    case AvMlsErrorKind::AddCommit: return "add_commit";
    case AvMlsErrorKind::RemoveCommit: return "remove_commit";
    case AvMlsErrorKind::ProcessMessage: return "process_message";
    case AvMlsErrorKind::WelcomeProcessing: return "welcome_processing";
    case AvMlsErrorKind::WireDeserialize: return "wire_deserialize";
    case AvMlsErrorKind::KeyPackageBuild: return "key_package_build";
    case AvMlsErrorKind::ExporterSecret: return "exporter_secret";
    case AvMlsErrorKind::NotACommit: return "not_a_commit";
    case AvMlsErrorKind::MemberNotFound: return "member_not_found";
    case AvMlsErrorKind::EmptyCommitBatch: return "empty_commit_batch";
  }
  return "unknown";
}

// The detail names the member or carries the cause from the layer below. The kinds with a fixed
// text ignore it.
std::string AvMlsError::text() const {
  switch (kind) {
    case AvMlsErrorKind::PeerLacksMlKem:
      return fmt::format("peer {} lacks ML-KEM-768 advertisement; required by ciphersuite 0x004D", detail);
    case AvMlsErrorKind::CiphersuiteUnavailable:
      return "MLS ciphersuite 0x004D (X-Wing) is not available in the linked MLS group library";
    case AvMlsErrorKind::GroupCreation: return fmt::format("MLS group creation failed: {}", detail);
    case AvMlsErrorKind::AddCommit: return fmt::format("MLS Add commit failed: {}", detail);
    case AvMlsErrorKind::RemoveCommit: return fmt::format("MLS Remove commit failed: {}", detail);
    case AvMlsErrorKind::ProcessMessage: return fmt::format("MLS process_message failed: {}", detail);
    case AvMlsErrorKind::WelcomeProcessing: return fmt::format("MLS Welcome processing failed: {}", detail);
    case AvMlsErrorKind::WireDeserialize: return fmt::format("MLS wire deserialize failed: {}", detail);
    case AvMlsErrorKind::KeyPackageBuild: return fmt::format("MLS KeyPackage build failed: {}", detail);
    case AvMlsErrorKind::ExporterSecret: return fmt::format("MLS exporter_secret derivation failed: {}", detail);
    case AvMlsErrorKind::NotACommit: return "expected a Commit message, got a different MLS content type";
    case AvMlsErrorKind::MemberNotFound: return fmt::format("member not found in group: {}", detail);
    case AvMlsErrorKind::EmptyCommitBatch: return "commit_batch called with empty ops \u2014 no roster mutation requested";
  }
  return {};
}

// Every group failure except a missing ML-KEM key shares the code "mls"; the precise one is the
// code() of the wrapped error.
std::string_view AvSessionError::code() const {
  switch (kind) {
    case AvSessionErrorKind::PeerLacksMlKem: return "peer_lacks_ml_kem";
    case AvSessionErrorKind::WelcomeMalformed: return "welcome_malformed";
    case AvSessionErrorKind::NoJoinerMaterial: return "no_joiner_material";
    case AvSessionErrorKind::WelcomeRejected: return "welcome_rejected";
    case AvSessionErrorKind::AlreadyInitialized: return "already_initialized";
    case AvSessionErrorKind::Mls: return "mls";
  }
  return "unknown";
}

std::string AvSessionError::text() const {
  switch (kind) {
    case AvSessionErrorKind::PeerLacksMlKem:
      return fmt::format("peer {} lacks ML-KEM-768 \u2014 required by ciphersuite 0x004D (HNDL discipline)", detail);
    case AvSessionErrorKind::WelcomeMalformed: return fmt::format("welcome bytes malformed: {}", detail);
    case AvSessionErrorKind::NoJoinerMaterial:
      return "joiner has no pre-staged KeyPackage material \u2014 construct via AvSession::new_joiner";
    case AvSessionErrorKind::WelcomeRejected: return fmt::format("welcome rejected by MLS layer: {}", detail);
    case AvSessionErrorKind::AlreadyInitialized: return "session already initialized \u2014 process_welcome is single-shot";
    case AvSessionErrorKind::Mls: return fmt::format("MLS layer error: {}", mls ? mls->text() : std::string());
  }
  return {};
}

// A missing ML-KEM key is lifted to the session's own kind, so callers see the same error whether
// create() or a later roster change found it.
AvSessionError AvSessionError::from_mls(AvMlsError e) {
  if (e.kind == AvMlsErrorKind::PeerLacksMlKem) return AvSessionError{AvSessionErrorKind::PeerLacksMlKem, e.detail, {}};
  return AvSessionError{AvSessionErrorKind::Mls, {}, std::move(e)};
}

namespace realtime_av_mls {

// Makes both halves of a joiner's KeyPackage: the encoded public part, which the committing member
// passes on as Member::key_package, and the bundle with the private part, which new_joiner()
// takes. Both must come from the same call, or the Welcome cannot be opened.
Result<JoinerKeyMaterial, AvSessionError> mint_joiner_key_material(std::string_view key_id) {
  auto fail = [](std::string d) {
    return unexpected(AvSessionError::from_mls(mls_err(AvMlsErrorKind::KeyPackageBuild, std::move(d))));
  };
  auto seed = crypto::ed25519_generate_seed();
  if (!seed) return fail(fmt::format("member signature key: {}", seed.error().message()));
  auto b = mls::make_key_package(suite(), as_bytes(key_id), *seed);
  if (!b) return fail(b.error().message);
  JoinerKeyMaterial m;
  m.key_id = std::string(key_id);
  // Encoded before the next statement moves the bundle away.
  m.key_package = mls::MlsMessage{mls::WireFormat::KeyPackage, b->key_package}.encode();
  m.bundle = std::make_shared<mls::KeyPackageBundle>(std::move(*b));
  return m;
}

}  // namespace realtime_av_mls

// Calling too early is a programming error, not a runtime failure, so it throws instead of
// returning a Result. Only a session from new_joiner() that has not yet taken its Welcome lacks a
// group.
void AvSession::require_joined() const {
  if (!group_) throw std::logic_error(std::string(kJoinerPendingMessage));
}

// Leaves blanked by removals are not counted; the session's own leaf is.
std::size_t AvSession::roster_size() const {
  require_joined();
  return group_->tree().occupied_leaves();
}

// Gives the KeyPackage to add for a member, either the one they supplied, after checks, or a new
// one made here. It touches neither the group nor the record of signature keys, which the callers
// update themselves.
Result<AvSession::Minted, AvMlsError> AvSession::mint(const Member& member) {
  if (member.key_package) {
    // The participant's own KeyPackage: its private half stays with them.
    auto msg = mls::MlsMessage::decode(*member.key_package);
    // The wire format is tested first, so the std::get below finds the alternative it asks for.
    if (!msg || msg->wire_format != mls::WireFormat::KeyPackage) {
      return unexpected(mls_err(AvMlsErrorKind::KeyPackageBuild, "supplied key package: not a KeyPackage message"));
    }
    const auto& kp = std::get<mls::KeyPackage>(msg->body);
    if (auto v = mls::validate_key_package(suite(), kp); !v) {
      return unexpected(mls_err(AvMlsErrorKind::KeyPackageBuild, "supplied key package: " + v.error().message));
    }
    // find_leaf() locates members by comparing this identity with the key id. A package under
    // another identity could be added but not removed again by its key id.
    if (kp.leaf_node.credential.identity != to_bytes(member.key_id)) {
      return unexpected(mls_err(AvMlsErrorKind::KeyPackageBuild, "supplied key package: identity is not the key id"));
    }
    return Minted{kp, kp.leaf_node.signature_key};
  }
  // With no package supplied, the session creates the member's keys itself and keeps the private
  // half in its store.
  auto seed = crypto::ed25519_generate_seed();
  if (!seed) {
    return unexpected(mls_err(AvMlsErrorKind::KeyPackageBuild, fmt::format("member signature key: {}", seed.error().message())));
  }
  auto b = mls::make_key_package(suite(), as_bytes(member.key_id), *seed);
  if (!b) return unexpected(mls_err(AvMlsErrorKind::KeyPackageBuild, b.error().message));
  // The public parts are copied out before the bundle moves into the store on the next line. The
  // reference there is computed from the package while it is still whole, as the move happens only
  // inside emplace.
  Minted out{b->key_package, b->key_package.leaf_node.signature_key};
  store_->minted.emplace(mls::key_package_ref(suite(), b->key_package), std::move(*b));
  return out;
}

// The key is derived by every member of the epoch from the group's shared state and is not sent.
// Callers must have a group in place, and must have merged first if they want the key of the new
// epoch.
Result<EpochDek, AvMlsError> AvSession::export_dek() const {
  // A member whose removal has been merged holds an inactive group, and this is where it is
  // refused a key.
  if (!group_->active()) return unexpected(mls_err(AvMlsErrorKind::ExporterSecret, "group is inactive"));
  auto k = group_->export_secret(as_bytes(kEpochDekLabel), {}, 32);
  if (!k) return unexpected(mls_err(AvMlsErrorKind::ExporterSecret, k.error().message));
  if (k->size() != 32) {
    return unexpected(mls_err(AvMlsErrorKind::ExporterSecret, fmt::format("expected 32 bytes, got {}", k->size())));
  }
  return EpochDek(k->view());
}

// Compares raw identity bytes and returns the first match. Blank leaves come back as null and are
// skipped.
std::optional<std::uint32_t> AvSession::find_leaf(std::string_view key_id) const {
  const auto& tree = group_->tree();
  for (std::uint32_t i = 0; i < tree.n_leaves(); ++i) {
    if (const auto* l = tree.leaf(i); l && l->credential.identity == to_bytes(key_id)) return i;
  }
  return std::nullopt;
}

// Checks the members, mints their packages, creates the group and adds them all in one commit. Any
// failure returns before the session is handed out, so the caller never holds a half-built one.
Result<std::pair<AvSession, EpochDek>, AvSessionError> AvSession::create(const StreamId& stream_id,
                                                                         std::string_view own_key_id,
                                                                         const std::vector<Member>& initial_members) {
  auto fail = [](AvMlsErrorKind k, std::string d) { return unexpected(AvSessionError::from_mls(mls_err(k, std::move(d)))); };
  // All members are checked before any key is generated.
  for (const auto& m : initial_members) {
    if (lacks_mlkem(m)) return unexpected(AvSessionError{AvSessionErrorKind::PeerLacksMlKem, m.key_id, {}});
  }
  AvSession s(stream_id, std::make_shared<KeyStore>());
  auto seed = crypto::ed25519_generate_seed();
  if (!seed) return fail(AvMlsErrorKind::GroupCreation, fmt::format("own signature key: {}", seed.error().message()));
  s.store_->own_signature_seed = std::move(*seed);

  std::vector<mls::KeyPackage> kps;
  for (const auto& m : initial_members) {
    auto minted = s.mint(m);
    if (!minted) return unexpected(AvSessionError::from_mls(minted.error()));
    s.member_signature_keys_[m.key_id] = minted->signature_public;
    kps.push_back(std::move(minted->key_package));
  }
  // The stream id serves as the group id, which is what process_welcome() compares on the joiner's
  // side.
  auto g = mls::Group::create(suite(), stream_id, as_bytes(own_key_id), s.store_->own_signature_seed);
  if (!g) return fail(AvMlsErrorKind::GroupCreation, "create group: " + g.error().message);
  s.group_ = std::make_shared<mls::Group>(std::move(*g));
  // With no initial members the group stays at its first epoch, 0, with the creator alone.
  // Otherwise one commit adds everyone and the epoch becomes 1, however many there are.
  if (!kps.empty()) {
    auto c = s.group_->commit(kps, {});
    if (!c) return fail(AvMlsErrorKind::GroupCreation, "initial add: " + c.error().message);
    if (auto m = s.group_->merge_pending_commit(); !m) {
      return fail(AvMlsErrorKind::GroupCreation, fmt::format("merge initial commit: {}", m.error().message));
    }
  }
  s.epoch_ = s.group_->epoch();
  // Exported after the merge, so the key belongs to the epoch that already includes the initial
  // members.
  auto dek = s.export_dek();
  if (!dek) return unexpected(AvSessionError::from_mls(dek.error()));
  return std::pair{std::move(s), std::move(*dek)};
}

// The key store starts empty: the joiner's signature seed stays in the material until the Welcome
// has been accepted.
AvSession AvSession::new_joiner(const StreamId& stream_id, JoinerKeyMaterial material) {
  AvSession s(stream_id, std::make_shared<KeyStore>());
  s.joiner_ = std::move(material);
  return s;
}

// Turns a pending joiner into a full member. Until the key has been exported, a failure leaves the
// session as it was, material included, so another Welcome can still be tried.
Result<EpochDek, AvSessionError> AvSession::process_welcome(ByteSpan welcome) {
  if (group_) return unexpected(AvSessionError{AvSessionErrorKind::AlreadyInitialized, {}, {}});
  if (!joiner_ || !joiner_->bundle) return unexpected(AvSessionError{AvSessionErrorKind::NoJoinerMaterial, {}, {}});
  auto msg = mls::MlsMessage::decode(welcome);
  if (!msg) return unexpected(AvSessionError{AvSessionErrorKind::WelcomeMalformed, msg.error().message, {}});
  const auto* w = std::get_if<mls::Welcome>(&msg->body);
  if (!w) return unexpected(AvSessionError{AvSessionErrorKind::WelcomeMalformed, "not a Welcome message", {}});
  auto g = mls::Group::join(*w, *joiner_->bundle);
  if (!g) return unexpected(AvSessionError{AvSessionErrorKind::WelcomeRejected, g.error().message, {}});
  // A well-formed Welcome for a different group would join without complaint, and the exported key
  // would then belong to another stream.
  if (std::ranges::equal(g->state().context.group_id, stream_id_) == false) {
    return unexpected(AvSessionError{AvSessionErrorKind::WelcomeRejected, "welcome is for another stream", {}});
  }
  auto group = std::make_shared<mls::Group>(std::move(*g));
  // export_dek() reads the member group_, so the new group has to be in place for the call. If the
  // export fails, the second swap puts the null pointer back and the session counts as not joined.
  std::swap(group_, group);
  auto dek = export_dek();
  if (!dek) {
    std::swap(group_, group);
    return unexpected(AvSessionError::from_mls(dek.error()));
  }
  // The leaf in the group carries the signature key of the joiner's package, so its seed becomes
  // the session's own. It must be copied before the material is dropped.
  store_->own_signature_seed = joiner_->bundle->signature_private;
  joiner_.reset();  // the KeyPackage's private half is spent
  epoch_ = group_->epoch();
  return std::move(*dek);
}

// Callers must have checked that the group exists, as advance_epoch() does. commit() prepares the
// change and merge_pending_commit() moves this side to the new epoch; the others move when they
// process the returned Commit.
Result<EpochAdvance, AvMlsError> AvSession::commit_add(const Member& member) {
  if (lacks_mlkem(member)) return unexpected(mls_err(AvMlsErrorKind::PeerLacksMlKem, member.key_id));
  auto minted = mint(member);
  if (!minted) return unexpected(minted.error());
  auto c = group_->commit({minted->key_package}, {});
  if (!c) return unexpected(mls_err(AvMlsErrorKind::AddCommit, c.error().message));
  if (auto m = group_->merge_pending_commit(); !m) {
    return unexpected(mls_err(AvMlsErrorKind::AddCommit, "merge pending commit: " + m.error().message));
  }
  // Recorded only after the merge, so a refused commit leaves no key for someone who is not in the
  // group.
  member_signature_keys_[member.key_id] = minted->signature_public;
  if (!c->welcome) return unexpected(mls_err(AvMlsErrorKind::WireDeserialize, "serialize: no Welcome was produced"));
  auto dek = export_dek();
  if (!dek) return unexpected(dek.error());
  EpochAdvance out;
  out.commit = std::move(c->commit);
  out.welcomes.push_back(std::move(*c->welcome));
  out.epoch = group_->epoch();
  out.dek = *dek;
  return out;
}

// The new epoch's key is out of reach for the removed member. A removal adds nobody, so the list
// of Welcomes stays empty.
Result<EpochAdvance, AvMlsError> AvSession::commit_remove(const std::string& key_id) {
  auto leaf = find_leaf(key_id);
  if (!leaf) return unexpected(mls_err(AvMlsErrorKind::MemberNotFound, key_id));
  auto c = group_->commit({}, {*leaf});
  if (!c) return unexpected(mls_err(AvMlsErrorKind::RemoveCommit, c.error().message));
  if (auto m = group_->merge_pending_commit(); !m) {
    return unexpected(mls_err(AvMlsErrorKind::RemoveCommit, "merge pending commit: " + m.error().message));
  }
  member_signature_keys_.erase(key_id);
  auto dek = export_dek();
  if (!dek) return unexpected(dek.error());
  EpochAdvance out;
  out.commit = std::move(c->commit);
  out.epoch = group_->epoch();
  out.dek = *dek;
  return out;
}

// Applies any mix of joins and leaves in one commit, so the epoch advances once and not once per
// change.
Result<EpochAdvance, AvMlsError> AvSession::commit_batch(const std::vector<RosterOp>& ops) {
  if (ops.empty()) return unexpected(mls_err(AvMlsErrorKind::EmptyCommitBatch));
  for (const auto& op : ops) {
    if (const auto* j = std::get_if<Join>(&op); j && lacks_mlkem(j->member)) {
      return unexpected(mls_err(AvMlsErrorKind::PeerLacksMlKem, j->member.key_id));
    }
  }
  // Leaves are looked up in the tree as it stands before the batch, so a batch cannot remove
  // someone who joins only in that same batch. An unknown id fails here, before any package is
  // minted.
  std::vector<std::uint32_t> removes;
  for (const auto& op : ops) {
    if (const auto* l = std::get_if<Leave>(&op)) {
      auto leaf = find_leaf(l->key_id);
      if (!leaf) return unexpected(mls_err(AvMlsErrorKind::MemberNotFound, l->key_id));
      removes.push_back(*leaf);
    }
  }
  std::vector<mls::KeyPackage> adds;
  // Signature keys of the joining members, held back until the merge has succeeded.
  std::vector<std::pair<std::string, Bytes>> kept;
  for (const auto& op : ops) {
    if (const auto* j = std::get_if<Join>(&op)) {
      auto minted = mint(j->member);
      if (!minted) return unexpected(minted.error());
      adds.push_back(std::move(minted->key_package));
      kept.emplace_back(j->member.key_id, std::move(minted->signature_public));
    }
  }
  auto c = group_->commit(adds, removes);
  if (!c) return unexpected(mls_err(AvMlsErrorKind::AddCommit, "build commit: " + c.error().message));
  if (auto m = group_->merge_pending_commit(); !m) {
    return unexpected(mls_err(AvMlsErrorKind::AddCommit, "merge pending commit: " + m.error().message));
  }
  EpochAdvance out;
  out.commit = std::move(c->commit);
  // One Welcome covers all members added by a commit, so it is repeated for each join: two joins
  // and a leave give two equal entries. A batch of leaves alone gives none.
  if (c->welcome) out.welcomes.assign(adds.size(), *c->welcome);
  // Leaves are erased before the new keys are written. In the other order, a member who leaves and
  // rejoins in one batch would lose the new key.
  for (const auto& op : ops) {
    if (const auto* l = std::get_if<Leave>(&op)) member_signature_keys_.erase(l->key_id);
  }
  for (auto& [id, key] : kept) member_signature_keys_[id] = std::move(key);
  auto dek = export_dek();
  if (!dek) return unexpected(dek.error());
  out.epoch = group_->epoch();
  out.dek = *dek;
  return out;
}

// Chooses the commit method for the kind of change and wraps its error. The last branch takes a
// complete target roster and reduces it to the joins and leaves that lead there.
Result<EpochAdvance, AvSessionError> AvSession::advance_epoch(const RosterChange& change) {
  require_joined();
  Result<EpochAdvance, AvMlsError> r = std::visit(
      [&](const auto& c) -> Result<EpochAdvance, AvMlsError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Join>) {
          return commit_add(c.member);
        } else if constexpr (std::is_same_v<T, Leave>) {
          return commit_remove(c.key_id);
        } else if constexpr (std::is_same_v<T, Batch>) {
          return commit_batch(c.ops);
        } else {
          // The present roster includes the session's own leaf, so the target list has to name
          // this member too; leaving it out asks for its own removal.
          std::set<std::string> current;
          const auto& tree = group_->tree();
          for (std::uint32_t i = 0; i < tree.n_leaves(); ++i) {
            if (const auto* l = tree.leaf(i)) current.insert(lossy_utf8(l->credential.identity));
          }
          std::set<std::string> wanted;
          for (const auto& m : c.members) wanted.insert(m.key_id);
          std::vector<RosterOp> ops;
          for (const auto& id : current) {
            if (!wanted.contains(id)) ops.push_back(Leave{id});
          }
          // The set drops repeated entries of the target list. With a, b, c present and a, c, d, d
          // wanted, the batch is one leave for b and one join for d.
          std::set<std::string> joining;
          for (const auto& m : c.members) {
            if (!current.contains(m.key_id) && joining.insert(m.key_id).second) ops.push_back(Join{m});
          }
          // A target equal to the present roster is reported as an empty batch, and no new epoch
          // begins.
          if (ops.empty()) return unexpected(mls_err(AvMlsErrorKind::EmptyCommitBatch));
          return commit_batch(ops);
        }
      },
      change);
  if (!r) return unexpected(AvSessionError::from_mls(r.error()));
  // The copy follows the group only on success: a change that failed after
  // its merge hands out no Commit, and the number stays the one the caller
  // last saw with a key.
  epoch_ = r->epoch;
  return std::move(*r);
}

// For the members who did not make the change; the committer's group has already moved on through
// its own merge. The bytes are decoded, processed into a staged commit and merged, and only then
// is the new key exported.
Result<EpochDek, AvSessionError> AvSession::process_commit(ByteSpan commit) {
  require_joined();
  auto fail = [](AvMlsErrorKind k, std::string d) { return unexpected(AvSessionError::from_mls(mls_err(k, std::move(d)))); };
  auto msg = mls::MlsMessage::decode(commit);
  // A plaintext handshake message is a protocol message the group refuses
  // by its wire-format policy (handshakes travel encrypted), not noise. Only
  // an MLS 1.0 header says so: other bytes in those places are noise.
  if (!msg && commit.size() >= 4 && commit[0] == 0 && commit[1] == mls::kProtocolVersionMls10 &&
      commit[2] == 0 && commit[3] == static_cast<std::uint8_t>(mls::WireFormat::PublicMessage)) {
    return fail(AvMlsErrorKind::ProcessMessage, msg.error().message);
  }
  // Comes after the plaintext case, so whatever still fails to decode is reported as a wire error
  // and not as a refused message.
  if (!msg) return fail(AvMlsErrorKind::WireDeserialize, fmt::format("commit decode: {}", msg.error().message));
  if (msg->wire_format != mls::WireFormat::PrivateMessage) {
    return fail(AvMlsErrorKind::WireDeserialize,
                fmt::format("not a protocol message: wire format {}", static_cast<int>(msg->wire_format)));
  }
  // Reached when an earlier Commit removed this member: the group object remains but accepts
  // nothing more.
  if (!group_->active()) return fail(AvMlsErrorKind::ProcessMessage, "group is inactive");
  auto p = group_->process(*msg);
  if (!p) return fail(AvMlsErrorKind::ProcessMessage, p.error().message);
  // Other content, such as application data, is turned away before the merge, so it cannot change
  // the epoch.
  if (p->content_type != mls::ContentType::Commit) return fail(AvMlsErrorKind::NotACommit, {});
  if (auto m = group_->merge_staged_commit(std::move(*p)); !m) {
    return fail(AvMlsErrorKind::ProcessMessage, "merge staged commit: " + m.error().message);
  }
  // A member this Commit removed gets no key, and its epoch copy stays at
  // the last epoch it had one for.
  auto dek = export_dek();
  if (!dek) return unexpected(AvSessionError::from_mls(dek.error()));
  epoch_ = group_->epoch();
  return std::move(*dek);
}

}  // namespace orvim::edge::av
