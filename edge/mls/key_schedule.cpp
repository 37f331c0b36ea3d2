/*
 * Derives the secrets of an MLS epoch and encodes the group context they are bound to. The
 * previous init secret and the commit secret give the joiner secret; that and the PSK secret give
 * the epoch's secrets, including the init secret that feeds the next epoch. The transcript hashes
 * alternate: a confirmed hash is authenticated by the confirmation tag, and both go into the
 * interim hash that starts the next confirmed one. The functions hold no state, so callers carry
 * these values from epoch to epoch.
 */
#include "edge/mls/key_schedule.hpp"

#include "edge/mls/tls.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::mls {

void write_extensions(ByteWriter& w, const std::vector<Extension>& exts) {
  ByteWriter body;
  for (const auto& e : exts) {
    body.write_u16_be(e.type);
    write_opaque(body, e.data);
  }
  if (!body.ok()) {
    // 256 bytes cannot be described by a one-byte length, so this write fails on purpose and puts
    // w into its error state as well.
    w.write_prefixed(1, Bytes(256));
    return;
  }
  write_opaque(w, body.bytes());
}

// Each new type is compared with those already read, so types 1, 2, 1 fail at the third entry. On
// failure out may hold the entries read so far.
bool read_extensions(ByteReader& r, std::vector<Extension>& out) {
  ByteReader body;
  if (!read_vector(r, body)) return false;
  out.clear();
  while (!body.empty()) {
    Extension e;
    if (!body.read_u16_be(e.type) || !read_opaque(body, e.data)) return false;
    for (const auto& seen : out) {
      if (seen.type == e.type) return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

// Key derivation takes these bytes as input, so field order and widths must be identical for all
// members.
void GroupContext::write(ByteWriter& w) const {
  w.write_u16_be(version);
  w.write_u16_be(cipher_suite);
  write_opaque(w, group_id);
  w.write_u64_be(epoch);
  write_opaque(w, tree_hash);
  write_opaque(w, confirmed_transcript_hash);
  write_extensions(w, extensions);
}

Bytes GroupContext::encode() const {
  ByteWriter w;
  write(w);
  return w.take();
}

bool GroupContext::read(ByteReader& r, GroupContext& out) {
  return r.read_u16_be(out.version) && r.read_u16_be(out.cipher_suite) && read_opaque(r, out.group_id) &&
         r.read_u64_be(out.epoch) && read_opaque(r, out.tree_hash) && read_opaque(r, out.confirmed_transcript_hash) &&
         read_extensions(r, out.extensions);
}

// The old init secret is the salt and the commit secret the key material, so knowing just one of
// them is not enough.
Result<SecretBytes, MlsError> joiner_secret_from(const CipherSuite& cs, ByteSpan prev_init_secret,
                                                 ByteSpan commit_secret, ByteSpan group_context) {
  SecretBytes prk = cs.extract(prev_init_secret, commit_secret);
  return cs.expand_with_label(prk.view(), "joiner", group_context, cs.nh());
}

Result<EpochSecrets, MlsError> epoch_secrets_from_joiner(const CipherSuite& cs, ByteSpan joiner_secret,
                                                         ByteSpan psk_secret, ByteSpan group_context) {
  EpochSecrets s;
  s.joiner_secret = SecretBytes(joiner_secret);
  SecretBytes member = cs.extract(joiner_secret, psk_secret);
  // Derived without the group context, so a joining member can compute it before decrypting the
  // GroupInfo that carries that context.
  auto welcome = cs.derive_secret(member.view(), "welcome");
  auto epoch = cs.expand_with_label(member.view(), "epoch", group_context, cs.nh());
  if (!welcome || !epoch) return unexpected(mls_error(MlsErrorKind::Crypto, "key schedule derivation failed"));
  s.welcome_secret = std::move(*welcome);
  struct Out {
    const char* label;
    SecretBytes* slot;
  };
  // Pairs each label with the field it fills. A wrong pairing would still compile and run but
  // would disagree with other members.
  const Out outs[] = {{"sender data", &s.sender_data_secret}, {"encryption", &s.encryption_secret},
                      {"exporter", &s.exporter_secret},       {"external", &s.external_secret},
                      {"confirm", &s.confirmation_key},        {"membership", &s.membership_key},
                      {"resumption", &s.resumption_psk},       {"authentication", &s.epoch_authenticator},
                      {"init", &s.init_secret}};
  for (const auto& o : outs) {
    auto v = cs.derive_secret(epoch->view(), o.label);
    if (!v) return unexpected(v.error());
    *o.slot = std::move(*v);
  }
  return s;
}

Result<std::pair<SecretBytes, SecretBytes>, MlsError> welcome_key_nonce(const CipherSuite& cs,
                                                                        ByteSpan welcome_secret) {
  auto key = cs.expand_with_label(welcome_secret, "key", {}, cs.nk());
  auto nonce = cs.expand_with_label(welcome_secret, "nonce", {}, cs.nn());
  if (!key || !nonce) return unexpected(mls_error(MlsErrorKind::Crypto, "welcome key derivation failed"));
  return std::pair{std::move(*key), std::move(*nonce)};
}

// The label selects an intermediate secret first, then the hashed context and the length select
// the output.
Result<SecretBytes, MlsError> mls_export(const CipherSuite& cs, ByteSpan exporter_secret, ByteSpan label,
                                         ByteSpan context, std::size_t length) {
  auto derived = cs.derive_secret(exporter_secret, as_chars(label));
  if (!derived) return unexpected(derived.error());
  const Bytes ctx_hash = cs.hash(context);
  return cs.expand_with_label(derived->view(), "exported", ctx_hash, length);
}

// The suite is ignored: the MAC is HMAC-SHA256 in every case.
Bytes confirmation_tag(const CipherSuite&, ByteSpan confirmation_key, ByteSpan confirmed) {
  auto d = crypto::hmac_sha256(confirmation_key, confirmed);
  return Bytes(d.begin(), d.end());
}

Bytes confirmed_transcript_hash(const CipherSuite& cs, ByteSpan interim_before, ByteSpan confirmed_input) {
  return cs.hash(concat(interim_before, confirmed_input));
}

// The confirmed hash goes in raw while the tag gets a length prefix; both details affect the
// result.
Bytes interim_transcript_hash(const CipherSuite& cs, ByteSpan confirmed, ByteSpan tag) {
  ByteWriter w;
  w.write_bytes(confirmed);
  write_opaque(w, tag);
  return cs.hash(w.bytes());
}

}  // namespace orvim::mls
