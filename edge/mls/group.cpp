/*
 * Runs a member through MLS epochs: create starts epoch 0, join enters a group through a Welcome,
 * and commit and process build the next GroupState. Committer and receivers do the same steps in
 * the same order: apply proposals to a copied tree, install the update path, hash the tree, extend
 * the transcript, then enter_epoch derives the secrets. A difference anywhere gives another
 * confirmation tag, and process rejects the commit. The result waits in pending_ or
 * ProcessedMessage::staged until the matching merge call moves it into state_. Application
 * messages and exports read state_ alone, so a waiting epoch does not affect them.
 */
#include "edge/mls/group.hpp"

#include <algorithm>
#include <set>

#include "edge/mls/framing.hpp"
#include "edge/mls/tls.hpp"
#include "edge/mls/tree_math.hpp"
#include "edge/mls/treekem.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::mls {

namespace tm = tree_math;

namespace {

MlsError crypto_error(std::string m) { return mls_error(MlsErrorKind::Crypto, std::move(m)); }
MlsError invalid(std::string m) { return mls_error(MlsErrorKind::InvalidArgument, std::move(m)); }
MlsError bad_state(std::string m) { return mls_error(MlsErrorKind::InvalidState, std::move(m)); }

// Reports failure of the random source as an error instead of handing back the buffer, so a caller
// cannot go on with bytes that were not filled.
Result<SecretBytes, MlsError> random_secret(std::size_t n) {
  SecretBytes s(n);
  if (!crypto::os_rng_fill_checked(s.span())) return unexpected(crypto_error("random source failed"));
  return s;
}

// Lists just the group's own version and suite and the basic credential. validate_key_package
// looks for these same three entries, so a leaf built here passes its capability check for the
// same suite.
Capabilities default_capabilities(const CipherSuite& cs) {
  Capabilities c;
  c.versions = {kProtocolVersionMls10};
  c.cipher_suites = {cs.id};
  c.credentials = {kCredentialBasic};
  return c;
}

// The signature covers the leaf as it stands, so set the other fields, parent_hash included,
// before calling. For a leaf from a key package, callers pass an empty group id and index 0, since
// RFC 9420 binds the group and position only into update and commit leaves. That is why join can
// check such a leaf with the real group id and index.
Result<void, MlsError> sign_leaf(const CipherSuite& cs, LeafNode& leaf, ByteSpan seed, ByteSpan group_id,
                                 std::uint32_t leaf_index) {
  ByteWriter tbs;
  leaf.write_tbs(tbs, group_id, leaf_index);
  auto sig = cs.sign_with_label(seed, "LeafNodeTBS", tbs.bytes());
  if (!sig) return unexpected(sig.error());
  leaf.signature = std::move(*sig);
  return {};
}

bool leaf_signature_valid(const CipherSuite& cs, const LeafNode& leaf, ByteSpan group_id, std::uint32_t leaf_index) {
  ByteWriter tbs;
  leaf.write_tbs(tbs, group_id, leaf_index);
  return tbs.ok() && cs.verify_with_label(leaf.signature_key, "LeafNodeTBS", tbs.bytes(), leaf.signature);
}

bool supports(const std::vector<std::uint16_t>& list, std::uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Drop private keys of nodes that are blank or outside the tree now.
void prune_private(GroupState& st) {
  // The width test comes first, so blank() is not asked about an index beyond a tree that has
  // shrunk.
  std::erase_if(st.node_private, [&](const auto& kv) {
    return kv.first >= st.tree.width() || st.tree.blank(kv.first);
  });
}

// Apply removes then adds; returns the leaf indices of the added members.
Result<std::vector<std::uint32_t>, MlsError> apply_proposals(const CipherSuite& cs, RatchetTree& tree,
                                                             const std::vector<Proposal>& proposals,
                                                             std::uint32_t committer) {
  // Checks each remove against the untouched tree before the first one is applied. The set also
  // catches repeats: removes of 2 and 2 fail at the second insert. An error later on can leave the
  // tree half changed, so callers pass the tree of a copied state and drop it on failure.
  std::set<std::uint32_t> removed;
  for (const auto& p : proposals) {
    if (p.type == ProposalType::Update) return unexpected(invalid("update proposals by value are not allowed in a commit"));
    if (p.type != ProposalType::Remove) continue;
    if (p.remove == committer) return unexpected(invalid("a commit cannot remove its committer"));
    if (!tree.leaf(p.remove) || !removed.insert(p.remove).second) {
      return unexpected(invalid("remove of an empty or repeated leaf"));
    }
  }
  // Removes are applied before adds whatever their order in the list, because an add may reuse a
  // leaf that a remove has just freed. Sender and receivers must place new members at the same
  // indices.
  for (auto l : removed) tree.remove_leaf(l);
  std::vector<std::uint32_t> added;
  // Tells new members apart by signature key, so two key packages with the same signature key
  // cannot both be added by one commit.
  std::set<Bytes> keys;
  for (const auto& p : proposals) {
    if (p.type != ProposalType::Add) continue;
    if (auto v = validate_key_package(cs, p.add); !v) return unexpected(v.error());
    if (!keys.insert(p.add.leaf_node.signature_key).second) return unexpected(invalid("repeated key package"));
    // Indices are pushed in the order of the Add proposals. Group::commit relies on this when it
    // pairs the k-th index with the k-th key package for the Welcome.
    added.push_back(tree.add_leaf(p.add.leaf_node));
  }
  return added;
}

// Signs over the context of the state passed in. Commits pass the current state, not the next one,
// because receivers verify the signature before they have built the new epoch.
Result<Bytes, MlsError> sign_content(const GroupState& st, const FramedContent& content) {
  const Bytes tbs = framed_content_tbs(WireFormat::PrivateMessage, content, st.context.encode());
  return st.cs.sign_with_label(st.signature_private.view(), "FramedContentTBS", tbs);
}

// Fill in the next epoch's secrets and transcript hashes; `gc` already holds
// the new epoch, tree hash and confirmed transcript hash.
Result<Bytes, MlsError> enter_epoch(GroupState& next, const GroupState& prev, ByteSpan commit_secret,
                                    SecretBytes* welcome_secret, SecretBytes* joiner_out) {
  // The encoded context goes into both the joiner secret and the epoch secrets, so a context field
  // changed after this call would no longer match the keys derived here.
  const Bytes gcb = next.context.encode();
  auto joiner = joiner_secret_from(next.cs, prev.init_secret.view(), commit_secret, gcb);
  if (!joiner) return unexpected(joiner.error());
  // Takes the place of the pre-shared key secret, as no pre-shared keys are supported.
  // open_welcome passes the same value, and the two must agree or a joiner derives other secrets.
  const Bytes zeros(next.cs.nh(), 0);
  auto s = epoch_secrets_from_joiner(next.cs, joiner->view(), zeros, gcb);
  if (!s) return unexpected(s.error());
  next.init_secret = std::move(s->init_secret);
  next.sender_data_secret = std::move(s->sender_data_secret);
  next.exporter_secret = std::move(s->exporter_secret);
  next.membership_key = std::move(s->membership_key);
  next.epoch_authenticator = std::move(s->epoch_authenticator);
  // Replaces the pointer, which a copied state still shares with the previous epoch. The old tree
  // stays in use for the current epoch's messages until the merge.
  next.secret_tree = std::make_shared<SecretTree>(next.cs, s->encryption_secret.view(), next.tree.n_leaves());
  const Bytes tag = confirmation_tag(next.cs, s->confirmation_key.view(), next.context.confirmed_transcript_hash);
  // The tag enters the interim hash, which the next commit's confirmed hash builds on, so each
  // transcript also covers the confirmation of the commit before it.
  next.interim_transcript_hash = interim_transcript_hash(next.cs, next.context.confirmed_transcript_hash, tag);
  // Both outputs are optional. Only a committer asks for them, to build a Welcome; create and
  // process pass null.
  if (welcome_secret) *welcome_secret = std::move(s->welcome_secret);
  if (joiner_out) *joiner_out = std::move(s->joiner_secret);
  return tag;
}

}  // namespace

// The hash is over the full encoding, signature included. The committer writes it into the Welcome
// and open_welcome recomputes it to find its own entry, so both need the identical key package.
Bytes key_package_ref(const CipherSuite& cs, const KeyPackage& kp) {
  return cs.ref_hash("MLS 1.0 KeyPackage Reference", kp.encode());
}

// Runs the cheap field checks before the signature checks. apply_proposals calls it for each Add,
// so committer and receivers apply the same rules to a new member.
Result<void, MlsError> validate_key_package(const CipherSuite& cs, const KeyPackage& kp) {
  if (kp.version != kProtocolVersionMls10 || kp.cipher_suite != cs.id) {
    return unexpected(mls_error(MlsErrorKind::Unsupported, "key package for another version or cipher suite"));
  }
  const LeafNode& leaf = kp.leaf_node;
  if (leaf.source != LeafNodeSource::KeyPackage) return unexpected(invalid("key package leaf has the wrong source"));
  if (!supports(leaf.capabilities.cipher_suites, cs.id) ||
      !supports(leaf.capabilities.versions, kProtocolVersionMls10) ||
      !supports(leaf.capabilities.credentials, leaf.credential.type)) {
    return unexpected(mls_error(MlsErrorKind::Unsupported, "key package capabilities do not cover the group"));
  }
  // The two keys have different lifetimes: the init key opens one Welcome, while the leaf key
  // stays in the tree. Sharing one pair would tie them together.
  if (kp.init_key == leaf.encryption_key) return unexpected(invalid("init key equals the leaf encryption key"));
  if (kp.init_key.size() != kem_params(cs.hpke.kem).n_pk || leaf.encryption_key.size() != kem_params(cs.hpke.kem).n_pk) {
    return unexpected(invalid("key package HPKE key of the wrong length"));
  }
  ByteWriter tbs;
  kp.write_tbs(tbs);
  // Two signatures by the same key are needed: the outer one covers the key package with its init
  // key, the inner one covers the leaf, which is later copied into the tree alone and must verify
  // there without its package.
  if (!cs.verify_with_label(leaf.signature_key, "KeyPackageTBS", tbs.bytes(), kp.signature) ||
      !leaf_signature_valid(cs, leaf, {}, 0)) {
    return unexpected(crypto_error("key package signature invalid"));
  }
  return {};
}

// Makes two separate HPKE pairs, one for the Welcome and one for the leaf, then signs from the
// inside out: the leaf first, then the package that contains it. Changing the leaf after that
// would break both signatures. The private halves move into the bundle, which join needs later.
Result<KeyPackageBundle, MlsError> make_key_package(const CipherSuite& cs, ByteSpan identity,
                                                    const SecretBytes& signature_seed) {
  auto sig_pub = crypto::ed25519_public_key(signature_seed.view());
  if (!sig_pub) return unexpected(crypto_error("bad signature key"));
  auto init = kem_generate_key_pair(cs.hpke.kem);
  if (!init) return unexpected(init.error());
  auto leaf_kp = kem_generate_key_pair(cs.hpke.kem);
  if (!leaf_kp) return unexpected(leaf_kp.error());
  KeyPackageBundle b;
  LeafNode& leaf = b.key_package.leaf_node;
  leaf.encryption_key = leaf_kp->public_key;
  leaf.signature_key = *sig_pub;
  leaf.credential = Credential{kCredentialBasic, Bytes(identity.begin(), identity.end())};
  leaf.capabilities = default_capabilities(cs);
  leaf.source = LeafNodeSource::KeyPackage;
  leaf.not_before = 0;
  // Sets the upper end of the lifetime to the largest 64-bit value, 18446744073709551615, so with
  // a start of 0 the range covers all possible times.
  leaf.not_after = ~0ull;
  if (auto r = sign_leaf(cs, leaf, signature_seed.view(), {}, 0); !r) return unexpected(r.error());
  b.key_package.cipher_suite = cs.id;
  b.key_package.init_key = init->public_key;
  ByteWriter tbs;
  b.key_package.write_tbs(tbs);
  auto sig = cs.sign_with_label(signature_seed.view(), "KeyPackageTBS", tbs.bytes());
  if (!sig) return unexpected(sig.error());
  b.key_package.signature = std::move(*sig);
  b.init_private = std::move(init->private_key);
  b.leaf_private = std::move(leaf_kp->private_key);
  b.signature_private = signature_seed;
  return b;
}

// Borrows make_key_package for a signed leaf and its private key; the init key pair is dropped,
// since nobody sends the creator a Welcome. The leaf has to be in the tree before the tree hash is
// taken, and the hash in the context before enter_epoch encodes it.
Result<Group, MlsError> Group::create(const CipherSuite& cs, ByteSpan group_id, ByteSpan identity,
                                      const SecretBytes& signature_seed) {
  auto kp = make_key_package(cs, identity, signature_seed);
  if (!kp) return unexpected(kp.error());
  GroupState st;
  st.cs = cs;
  st.context.cipher_suite = cs.id;
  st.context.group_id.assign(group_id.begin(), group_id.end());
  st.context.epoch = 0;
  st.own_leaf = st.tree.add_leaf(kp->key_package.leaf_node);
  // node_private is keyed by node index, not leaf index. In the RFC 9420 layout leaf 3 is node 6,
  // so using the bare leaf index would file the key under another node.
  st.node_private[tm::leaf_node(st.own_leaf)] = std::move(kp->leaf_private);
  st.signature_private = signature_seed;
  st.context.tree_hash = st.tree.tree_hash(cs);
  // Epoch 0 starts from fresh randomness in place of a previous init secret.
  GroupState seed;
  // Only the suite and init secret of this state are filled, because enter_epoch reads nothing but
  // init_secret from the previous epoch.
  seed.cs = cs;
  auto init = random_secret(cs.nh());
  if (!init) return unexpected(init.error());
  seed.init_secret = std::move(*init);
  const Bytes zeros(cs.nh(), 0);
  if (auto r = enter_epoch(st, seed, zeros, nullptr, nullptr); !r) return unexpected(r.error());
  return Group(std::move(st));
}

// Builds the next epoch in a local copy and stores it in pending_ as the last step, so an early
// return leaves no pending commit behind. A second commit is refused until the first is merged or
// cleared, because pending_ holds a single state derived from the current epoch.
Result<CommitResult, MlsError> Group::commit(const std::vector<KeyPackage>& adds,
                                             const std::vector<std::uint32_t>& removes) {
  if (!state_.active) return unexpected(bad_state("group is inactive"));
  if (pending_) return unexpected(bad_state("a commit is already pending"));
  const GroupState& cur = state_;
  const CipherSuite& cs = cur.cs;
  Commit commit;
  for (const auto& kp : adds) {
    Proposal p;
    p.type = ProposalType::Add;
    p.add = kp;
    commit.proposals.push_back(std::move(p));
  }
  for (auto l : removes) {
    Proposal p;
    p.type = ProposalType::Remove;
    p.remove = l;
    commit.proposals.push_back(std::move(p));
  }
  GroupState next = cur;
  next.context.epoch = cur.context.epoch + 1;
  // Proposals go in before the path is computed, since removes and adds change which nodes the
  // filtered direct path contains and whose keys the secrets are encrypted to.
  auto added = apply_proposals(cs, next.tree, commit.proposals, cur.own_leaf);
  if (!added) return unexpected(added.error());
  prune_private(next);

  // UpdatePath: a fresh leaf key and a chain of path secrets up the filtered
  // direct path.
  const std::uint32_t me = cur.own_leaf;
  const auto fdp = next.tree.filtered_direct_path(me);
  std::vector<SecretBytes> path_secrets;
  auto first = random_secret(cs.nh());
  if (!first) return unexpected(first.error());
  path_secrets.push_back(std::move(*first));
  // Each secret is derived from the one below it, so a member who learns one can compute those
  // above it but not those beneath. With three nodes in fdp the loop runs for i = 1 and 2 and
  // leaves three secrets; with none or one, only the random secret remains.
  for (std::size_t i = 1; i < std::max<std::size_t>(fdp.size(), 1); ++i) {
    auto ps = cs.derive_secret(path_secrets.back().view(), "path");
    if (!ps) return unexpected(ps.error());
    path_secrets.push_back(std::move(*ps));
  }
  std::vector<Bytes> pubs;
  // Clears the whole direct path, not just the filtered nodes, since the old keys on it are
  // superseded. The loop below then stores new ones for the filtered nodes.
  for (auto p : tm::direct_path(tm::leaf_node(me), next.tree.n_leaves())) next.node_private.erase(p);
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    auto kp = node_key_pair(cs, path_secrets[i].view());
    if (!kp) return unexpected(kp.error());
    pubs.push_back(kp->public_key);
    next.node_private[fdp[i]] = std::move(kp->private_key);
  }
  // The leaf pair is generated on its own rather than derived from a path secret, so members who
  // receive path secrets learn nothing about this private key.
  auto leaf_kp = kem_generate_key_pair(cs.hpke.kem);
  if (!leaf_kp) return unexpected(leaf_kp.error());
  // Starts from the current leaf to keep its credential and signature key, which process requires
  // to be unchanged.
  LeafNode leaf = *cur.tree.leaf(me);
  leaf.source = LeafNodeSource::Commit;
  leaf.encryption_key = leaf_kp->public_key;
  // install_path puts the new public keys in the tree and returns the leaf's parent hash. The leaf
  // signature covers that hash, so this must come before sign_leaf, and the tree hash has to wait
  // until the signed leaf is set.
  leaf.parent_hash = install_path(cs, next.tree, me, fdp, pubs);
  if (auto r = sign_leaf(cs, leaf, cur.signature_private.view(), cur.context.group_id, me); !r) {
    return unexpected(r.error());
  }
  next.tree.set_leaf(me, leaf);
  next.node_private[tm::leaf_node(me)] = std::move(leaf_kp->private_key);
  next.context.tree_hash = next.tree.tree_hash(cs);

  UpdatePath path;
  path.leaf_node = leaf;
  const Bytes provisional = next.context.encode();  // new epoch and tree, old transcript
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    UpdatePathNode n;
    n.encryption_key = pubs[i];
    // Each path secret is encrypted to the resolution of the child that is not on the committer's
    // side. Leaves added by this commit are left out, because they receive their path secret
    // through the Welcome instead.
    for (auto r : resolution_without(next.tree, RatchetTree::copath_child(fdp[i], me), *added)) {
      auto ct = cs.encrypt_with_label(next.tree.encryption_key(r), "UpdatePathNode", provisional,
                                      path_secrets[i].view());
      if (!ct) return unexpected(ct.error());
      n.encrypted_path_secret.push_back({std::move(ct->kem_output), std::move(ct->ciphertext)});
    }
    path.nodes.push_back(std::move(n));
  }
  commit.path = std::move(path);
  // The commit secret is one derivation beyond the last path secret. With two nodes in fdp it
  // comes from path_secrets[1]; with an empty fdp it comes straight from the random first secret.
  auto commit_secret = cs.derive_secret(path_secrets.back().view(), "path");
  if (!commit_secret) return unexpected(commit_secret.error());

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = cur.context.group_id;
  ac.content.epoch = cur.context.epoch;
  ac.content.sender = Sender{SenderType::Member, me};
  ac.content.content_type = ContentType::Commit;
  ac.content.commit = std::move(commit);
  auto sig = sign_content(cur, ac.content);
  if (!sig) return unexpected(sig.error());
  ac.signature = std::move(*sig);

  // The transcript covers the signature but not the confirmation tag, which itself depends on this
  // hash. The order is therefore sign, hash, enter_epoch, and then set the tag.
  next.context.confirmed_transcript_hash =
      confirmed_transcript_hash(cs, cur.interim_transcript_hash, confirmed_transcript_input(ac));
  SecretBytes welcome_secret, joiner_secret;
  auto tag = enter_epoch(next, cur, commit_secret->view(), &welcome_secret, &joiner_secret);
  if (!tag) return unexpected(tag.error());
  ac.confirmation_tag = *tag;

  // The commit goes out under the current epoch's keys.
  auto pm = encrypt_private(EpochKeys{cs, *cur.secret_tree, cur.sender_data_secret.view()}, ac, me);
  if (!pm) return unexpected(pm.error());
  CommitResult out;
  out.commit = MlsMessage{WireFormat::PrivateMessage, std::move(*pm)}.encode();

  if (!added->empty()) {
    GroupInfo gi;
    gi.group_context = next.context;
    // Carries the public tree inside the GroupInfo. join takes the tree from this extension and
    // fails without it.
    ByteWriter tree_ext;
    write_ratchet_tree(tree_ext, next.tree.nodes());
    gi.extensions.push_back(Extension{kExtRatchetTree, tree_ext.take()});
    gi.confirmation_tag = *tag;
    gi.signer = me;
    ByteWriter tbs;
    gi.write_tbs(tbs);
    auto gsig = cs.sign_with_label(cur.signature_private.view(), "GroupInfoTBS", tbs.bytes());
    if (!gsig) return unexpected(gsig.error());
    gi.signature = std::move(*gsig);
    auto wkn = welcome_key_nonce(cs, welcome_secret.view());
    if (!wkn) return unexpected(wkn.error());
    Welcome w;
    w.cipher_suite = cs.id;
    // The key comes from the new epoch's welcome secret, which a joiner can rebuild from the
    // joiner secret. One sealed GroupInfo therefore serves all members added by this commit.
    auto egi = cs.seal(wkn->first.view(), wkn->second.view(), {}, encode(gi));
    if (!egi) return unexpected(egi.error());
    w.encrypted_group_info = std::move(*egi);
    std::size_t k = 0;
    for (const auto& kp : adds) {
      const std::uint32_t new_leaf = (*added)[k++];
      GroupSecrets gs;
      gs.joiner_secret = Bytes(joiner_secret.view().begin(), joiner_secret.view().end());
      // Finds the lowest updated node above the new leaf; the joiner derives the higher ones
      // itself. With four leaves, committer at leaf 0 and newcomer at leaf 3 (node 6), node 1
      // covers nodes 0 to 2 and is passed over, while the root, node 3, covers node 6. If fdp is
      // {1, 3}, the newcomer gets path_secrets[1].
      for (std::size_t i = 0; i < fdp.size(); ++i) {
        if (tm::is_in_subtree(fdp[i], tm::leaf_node(new_leaf))) {
          gs.path_secret = Bytes(path_secrets[i].view().begin(), path_secrets[i].view().end());
          break;
        }
      }
      Bytes plain = encode(gs);
      // Uses the sealed GroupInfo as the encryption context, so it must be finished first, and
      // these secrets cannot be opened beside a different GroupInfo.
      auto ct = cs.encrypt_with_label(kp.init_key, "Welcome", w.encrypted_group_info, plain);
      // Wiped before the error check, so the encoded joiner and path secrets are cleared on the
      // failure path too.
      secure_wipe(plain.data(), plain.size());
      if (!ct) return unexpected(ct.error());
      w.secrets.push_back({key_package_ref(cs, kp), {std::move(ct->kem_output), std::move(ct->ciphertext)}});
    }
    out.welcome = MlsMessage{WireFormat::Welcome, std::move(w)}.encode();
  }
  pending_ = std::move(next);
  return out;
}

// Adopts the epoch built by commit. The committer gets there only by this route, since process
// refuses a member's own commit.
Result<void, MlsError> Group::merge_pending_commit() {
  if (!pending_) return unexpected(bad_state("no pending commit"));
  state_ = std::move(*pending_);
  pending_.reset();
  return {};
}

// Checks group and epoch before decrypting, because the keys in state_ belong to this epoch alone.
// The call does not change epoch: a commit comes back in staged and takes effect through
// merge_staged_commit. Application data is returned directly.
Result<ProcessedMessage, MlsError> Group::process(const MlsMessage& message) {
  const auto* pm = std::get_if<PrivateMessage>(&message.body);
  if (!pm) return unexpected(invalid("not a group message"));
  if (!state_.active) return unexpected(bad_state("group is inactive"));
  const GroupState& cur = state_;
  const CipherSuite& cs = cur.cs;
  if (pm->group_id != cur.context.group_id) return unexpected(invalid("message for another group"));
  if (pm->epoch != cur.context.epoch) return unexpected(invalid("message for another epoch"));
  auto ac = decrypt_private(EpochKeys{cs, *cur.secret_tree, cur.sender_data_secret.view()}, *pm);
  if (!ac) return unexpected(ac.error());
  const std::uint32_t sender = ac->content.sender.index;
  // The sender index comes out of the decrypted content and can name an empty leaf, hence the null
  // check before its signature key is used.
  const LeafNode* sender_leaf = cur.tree.leaf(sender);
  if (!sender_leaf) return unexpected(invalid("sender is not a member"));
  const Bytes tbs = framed_content_tbs(WireFormat::PrivateMessage, ac->content, cur.context.encode());
  if (!cs.verify_with_label(sender_leaf->signature_key, "FramedContentTBS", tbs, ac->signature)) {
    return unexpected(crypto_error("message signature invalid"));
  }
  ProcessedMessage out;
  out.content_type = ac->content.content_type;
  out.sender = sender;
  if (out.content_type == ContentType::Application) {
    out.application_data = std::move(ac->content.application_data);
    return out;
  }
  // A proposal yields only its type and sender. Nothing is kept for a later commit, since commits
  // here carry their proposals by value.
  if (out.content_type == ContentType::Proposal) return out;
  if (sender == cur.own_leaf) return unexpected(invalid("own commit cannot be processed"));

  const Commit& commit = ac->content.commit;
  GroupState next = cur;
  next.context.epoch = cur.context.epoch + 1;
  auto added = apply_proposals(cs, next.tree, commit.proposals, sender);
  if (!added) return unexpected(added.error());
  // An empty own leaf is not the only sign of removal: an add in the same commit may have filled
  // the freed slot with someone else. Comparing the leaf with the one held before tells the two
  // cases apart.
  const bool removed_me = next.tree.leaf(cur.own_leaf) == nullptr || *next.tree.leaf(cur.own_leaf) != *cur.tree.leaf(cur.own_leaf);
  // A path may be left out only when the commit has proposals and all are adds. Two adds need
  // none; an add with a remove does, so that the removed member is shut out by fresh secrets; an
  // empty commit does too, as refreshing keys is its whole purpose.
  bool path_required = commit.proposals.empty();
  for (const auto& p : commit.proposals) path_required = path_required || p.type != ProposalType::Add;
  if (path_required && !commit.path) return unexpected(invalid("commit lacks a required path"));
  prune_private(next);

  SecretBytes commit_secret(cs.nh());
  if (commit.path) {
    const UpdatePath& path = *commit.path;
    const auto fdp = next.tree.filtered_direct_path(sender);
    // Path nodes are matched to tree nodes by position, so the counts must agree before the keys
    // are installed.
    if (path.nodes.size() != fdp.size()) return unexpected(invalid("update path length does not match the tree"));
    const LeafNode& leaf = path.leaf_node;
    // Verified with the group id and the sender's index, so a leaf signed for another group or
    // position is refused.
    if (leaf.source != LeafNodeSource::Commit || !leaf_signature_valid(cs, leaf, cur.context.group_id, sender)) {
      return unexpected(crypto_error("update path leaf invalid"));
    }
    // A committer refreshes its keys but stays who it is: a changed
    // credential or signature key would let one member take another's name.
    if (leaf.credential != sender_leaf->credential || leaf.signature_key != sender_leaf->signature_key) {
      return unexpected(invalid("update path leaf changes the committer's identity"));
    }
    std::vector<Bytes> pubs;
    for (const auto& n : path.nodes) pubs.push_back(n.encryption_key);
    for (auto p : tm::direct_path(tm::leaf_node(sender), next.tree.n_leaves())) next.node_private.erase(p);
    const Bytes leaf_ph = install_path(cs, next.tree, sender, fdp, pubs);
    // The hash is recomputed from the keys just installed. A mismatch means the signed leaf was
    // made for different path keys or a different tree.
    if (leaf.parent_hash != leaf_ph) return unexpected(crypto_error("update path parent hash mismatch"));
    next.tree.set_leaf(sender, leaf);
    // Must precede receive_path: the committer encrypted the path secrets under a context with the
    // new epoch and tree hash but the old transcript hash, and next.context has to encode to the
    // same bytes.
    next.context.tree_hash = next.tree.tree_hash(cs);
    // A removed member has no path secret to open, so it only follows the public changes to the
    // tree.
    if (!removed_me) {
      std::vector<std::vector<std::pair<Bytes, Bytes>>> cts;
      for (const auto& n : path.nodes) {
        auto& v = cts.emplace_back();
        for (const auto& c : n.encrypted_path_secret) v.emplace_back(c.kem_output, c.ciphertext);
      }
      auto rp = receive_path(cs, next.tree, sender, cts, *added, next.node_private, next.context.encode());
      if (!rp) return unexpected(rp.error());
      commit_secret = std::move(rp->commit_secret);
    }
  } else {
    next.context.tree_hash = next.tree.tree_hash(cs);
  }

  next.context.confirmed_transcript_hash =
      confirmed_transcript_hash(cs, cur.interim_transcript_hash, confirmed_transcript_input(*ac));
  if (removed_me) {
    // A removed member learns nothing of the new epoch.
    GroupState gone;
    // Only public state is copied, and secret_tree stays null. The active flag guards this:
    // commit, process, protect_application and export_secret return an error on an inactive group
    // before they touch any secret.
    gone.cs = cs;
    gone.context = next.context;
    gone.tree = next.tree;
    gone.own_leaf = cur.own_leaf;
    gone.active = false;
    out.staged = std::move(gone);
    return out;
  }
  auto tag = enter_epoch(next, cur, commit_secret.view(), nullptr, nullptr);
  if (!tag) return unexpected(tag.error());
  // Matching tags show that this member reached the same commit secret, context and transcript as
  // the committer. Until then the new state is not handed out.
  if (!ct_equal(*tag, ac->confirmation_tag)) return unexpected(crypto_error("confirmation tag mismatch"));
  out.staged = std::move(next);
  return out;
}

Result<void, MlsError> Group::merge_staged_commit(ProcessedMessage&& processed) {
  if (!processed.staged) return unexpected(bad_state("nothing staged"));
  // Guards against a state staged before another merge. If it was staged at epoch 5 it holds epoch
  // 6; once the group has moved to 6 by another commit, 6 is not 6 + 1 and the merge is refused.
  if (processed.staged->context.epoch != state_.context.epoch + 1) return unexpected(bad_state("staged commit is stale"));
  state_ = std::move(*processed.staged);
  processed.staged.reset();
  return {};
}

// Signs and encrypts with state_, so while a commit is pending messages still go out in the epoch
// the other members can read.
Result<Bytes, MlsError> Group::protect_application(ByteSpan data) {
  if (!state_.active) return unexpected(bad_state("group is inactive"));
  AuthenticatedContent ac;
  ac.content.group_id = state_.context.group_id;
  ac.content.epoch = state_.context.epoch;
  ac.content.sender = Sender{SenderType::Member, state_.own_leaf};
  ac.content.content_type = ContentType::Application;
  ac.content.application_data.assign(data.begin(), data.end());
  auto sig = sign_content(state_, ac.content);
  if (!sig) return unexpected(sig.error());
  ac.signature = std::move(*sig);
  auto pm = encrypt_private(EpochKeys{state_.cs, *state_.secret_tree, state_.sender_data_secret.view()}, ac,
                            state_.own_leaf);
  if (!pm) return unexpected(pm.error());
  return MlsMessage{WireFormat::PrivateMessage, std::move(*pm)}.encode();
}

Result<SecretBytes, MlsError> Group::export_secret(ByteSpan label, ByteSpan context, std::size_t length) const {
  if (!state_.active) return unexpected(bad_state("group is inactive"));
  return mls_export(state_.cs, state_.exporter_secret.view(), label, context, length);
}

// Works in two stages, because the epoch secrets depend on the group context and that sits inside
// the encrypted GroupInfo. The joiner secret first gives the welcome key that opens the GroupInfo;
// its context then gives the full key schedule.
Result<OpenedWelcome, MlsError> open_welcome(const Welcome& welcome, const KeyPackage& key_package,
                                             const SecretBytes& init_private) {
  auto csopt = CipherSuite::from_id(welcome.cipher_suite);
  if (!csopt || welcome.cipher_suite != key_package.cipher_suite) {
    return unexpected(mls_error(MlsErrorKind::Unsupported, "welcome for another cipher suite"));
  }
  const CipherSuite cs = *csopt;
  const Bytes ref = key_package_ref(cs, key_package);
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets) {
    if (s.new_member == ref) mine = &s;
  }
  if (!mine) return unexpected(invalid("welcome holds no secrets for this key package"));
  auto gs_bytes = cs.decrypt_with_label(init_private.view(), "Welcome", welcome.encrypted_group_info,
                                        mine->encrypted_group_secrets.kem_output,
                                        mine->encrypted_group_secrets.ciphertext);
  if (!gs_bytes) return unexpected(gs_bytes.error());
  OpenedWelcome out;
  const bool gs_ok = decode_all(*gs_bytes, out.secrets);
  // The plaintext is wiped before the decode result is looked at, so malformed secrets are cleared
  // as well.
  secure_wipe(gs_bytes->data(), gs_bytes->size());
  if (!gs_ok) return unexpected(malformed("group secrets"));
  const Bytes zeros(cs.nh(), 0);
  // Repeats the first step of the key schedule by hand to get the welcome secret, which needs no
  // group context. It has to equal the one the committer got from enter_epoch, or the GroupInfo
  // will not open.
  SecretBytes member = cs.extract(out.secrets.joiner_secret, zeros);
  auto welcome_secret = cs.derive_secret(member.view(), "welcome");
  if (!welcome_secret) return unexpected(welcome_secret.error());
  auto wkn = welcome_key_nonce(cs, welcome_secret->view());
  if (!wkn) return unexpected(wkn.error());
  auto gi_bytes = cs.open(wkn->first.view(), wkn->second.view(), {}, welcome.encrypted_group_info);
  if (!gi_bytes) return unexpected(gi_bytes.error());
  if (!decode_all(*gi_bytes, out.group_info)) return unexpected(malformed("group info"));
  const GroupContext& gc = out.group_info.group_context;
  if (gc.cipher_suite != cs.id || gc.version != kProtocolVersionMls10) {
    return unexpected(mls_error(MlsErrorKind::Unsupported, "group info for another cipher suite"));
  }
  auto s = epoch_secrets_from_joiner(cs, out.secrets.joiner_secret, zeros, gc.encode());
  if (!s) return unexpected(s.error());
  // Recomputed from the joiner's own secrets, so a match ties the GroupInfo's context to the
  // joiner secret that was received.
  const Bytes tag = confirmation_tag(cs, s->confirmation_key.view(), gc.confirmed_transcript_hash);
  if (!ct_equal(tag, out.group_info.confirmation_tag)) return unexpected(crypto_error("confirmation tag mismatch"));
  out.epoch = std::move(*s);
  return out;
}

// Checks the tree before adopting anything from it: the signer's signature over the GroupInfo,
// then the tree hash that signature covers, then parent hashes and each leaf signature. Only then
// is the state assembled from the bundle's private keys and the epoch secrets.
Result<Group, MlsError> Group::join(const Welcome& welcome, const KeyPackageBundle& bundle) {
  auto opened = open_welcome(welcome, bundle.key_package, bundle.init_private);
  if (!opened) return unexpected(opened.error());
  // Dereferencing is fine here because open_welcome has already failed for a suite that from_id
  // does not know.
  const CipherSuite cs = *CipherSuite::from_id(welcome.cipher_suite);
  GroupSecrets& gs = opened->secrets;
  const GroupInfo& gi = opened->group_info;
  const Extension* tree_ext = nullptr;
  for (const auto& e : gi.extensions) {
    if (e.type == kExtRatchetTree) tree_ext = &e;
  }
  if (!tree_ext) return unexpected(invalid("welcome carries no ratchet tree"));
  std::vector<TreeNode> nodes;
  if (!decode_all_tree(tree_ext->data, nodes)) return unexpected(malformed("ratchet tree"));
  auto tree = RatchetTree::from_nodes(std::move(nodes));
  if (!tree) return unexpected(malformed("ratchet tree"));
  const LeafNode* signer = tree->leaf(gi.signer);
  ByteWriter tbs;
  gi.write_tbs(tbs);
  if (!signer || !cs.verify_with_label(signer->signature_key, "GroupInfoTBS", tbs.bytes(), gi.signature)) {
    return unexpected(crypto_error("group info signature invalid"));
  }
  // The GroupInfo signature vouches for the tree hash in the context, so this comparison extends
  // it to the tree sent in the extension.
  if (tree->tree_hash(cs) != gi.group_context.tree_hash) return unexpected(crypto_error("tree hash mismatch"));
  if (!tree->parent_hashes_valid(cs)) return unexpected(crypto_error("tree parent hashes invalid"));
  for (std::uint32_t i = 0; i < tree->n_leaves(); ++i) {
    if (const auto* l = tree->leaf(i); l && !leaf_signature_valid(cs, *l, gi.group_context.group_id, i)) {
      return unexpected(crypto_error("tree leaf signature invalid"));
    }
  }
  // The Welcome does not state the new member's index, so the leaf is looked up by content. It
  // must be the very leaf in the bundle, or the stored private keys would not fit.
  auto own = tree->find_leaf(bundle.key_package.leaf_node);
  if (!own) return unexpected(invalid("own leaf is not in the tree"));

  GroupState st;
  st.cs = cs;
  st.context = gi.group_context;
  st.tree = std::move(*tree);
  st.own_leaf = *own;
  st.signature_private = bundle.signature_private;
  st.node_private[tm::leaf_node(*own)] = bundle.leaf_private;
  if (gs.path_secret) {
    // Path secrets start at the lowest common ancestor with the signer and
    // follow the non-blank nodes above it.
    std::uint32_t lca = tm::leaf_node(*own);
    while (!tm::is_in_subtree(lca, tm::leaf_node(gi.signer))) lca = tm::parent(lca);
    SecretBytes ps{ByteSpan(*gs.path_secret)};
    std::vector<std::uint32_t> up{lca};
    for (auto p : tm::direct_path(lca, st.tree.n_leaves())) up.push_back(p);
    bool first = true;
    for (auto node : up) {
      // Blank nodes are skipped without a derivation step, because the committer derived secrets
      // only for the nodes it filled. Stepping here would put each later key one derivation off.
      if (st.tree.blank(node)) continue;
      // The secret received belongs to the first non-blank node as it is, so derivation starts
      // with the second one.
      if (!first) {
        auto n = cs.derive_secret(ps.view(), "path");
        if (!n) return unexpected(n.error());
        ps = std::move(*n);
      }
      first = false;
      auto kp = node_key_pair(cs, ps.view());
      if (!kp) return unexpected(kp.error());
      // The derived key must match the public key in the tree. Otherwise this member would hold a
      // private key that cannot open what others encrypt to the node.
      if (kp->public_key != st.tree.encryption_key(node)) return unexpected(crypto_error("path secret mismatch"));
      st.node_private[node] = std::move(kp->private_key);
    }
  }
  EpochSecrets* s = &opened->epoch;
  // Computed from the GroupInfo's tag just as enter_epoch does it, so that the newcomer's next
  // transcript hash agrees with that of the existing members.
  st.interim_transcript_hash = interim_transcript_hash(cs, st.context.confirmed_transcript_hash, gi.confirmation_tag);
  st.init_secret = std::move(s->init_secret);
  st.sender_data_secret = std::move(s->sender_data_secret);
  st.exporter_secret = std::move(s->exporter_secret);
  st.membership_key = std::move(s->membership_key);
  st.epoch_authenticator = std::move(s->epoch_authenticator);
  // Sized from the received tree, since each leaf's message keys depend on its place in a tree of
  // that many leaves.
  st.secret_tree = std::make_shared<SecretTree>(cs, s->encryption_secret.view(), st.tree.n_leaves());
  return Group(std::move(st));
}

}  // namespace orvim::mls
