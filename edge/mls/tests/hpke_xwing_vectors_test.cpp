// HPKE and X-Wing against their own published vectors: RFC 9180 Appendix A
// (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, base mode, with AES-128-GCM and
// with ChaCha20-Poly1305) and the X-Wing draft's key generation,
// encapsulation and decapsulation vectors.
#include <gtest/gtest.h>

#include <charconv>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "edge/mls/tests/vectors.hpp"
#include "edge/mls/hpke.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::mls {
namespace {

json::Value load(const std::string& relative) { return test::load_vector_file(relative); }

Bytes hex(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  if (f == nullptr || !f->is_string()) {
    ADD_FAILURE() << "missing " << key;
    return {};
  }
  auto b = hex_decode(f->as_string().view());
  EXPECT_TRUE(b.has_value()) << key;
  return b ? *b : Bytes{};
}

// The RFC's file writes its identifiers as numbers; this copy writes them
// as decimal strings. Both are read.
std::uint64_t num(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  if (f == nullptr) return ~0ull;
  if (f->is_number()) return f->to_u64().value_or(~0ull);
  if (!f->is_string()) return ~0ull;
  const std::string_view t = f->as_string().view();
  std::uint64_t out = ~0ull;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size() ? out : ~0ull;
}

Bytes view(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(HpkeRfc9180, BaseModeX25519WithBothAeads) {
  const json::Value cases = load("hpke/rfc9180-appendix-a.json");
  int checked = 0;
  for (const auto& t : cases.as_array()) {
    const std::uint64_t aead = num(t, "aead_id");
    if (num(t, "mode") != 0 || num(t, "kem_id") != 0x20 || num(t, "kdf_id") != 1 || (aead != 1 && aead != 3)) continue;
    SCOPED_TRACE(aead == 1 ? "AES-128-GCM" : "ChaCha20-Poly1305");
    ++checked;
    const HpkeSuite suite{KemId::DhkemX25519Sha256, aead == 1 ? AeadId::Aes128Gcm : AeadId::ChaCha20Poly1305};

    // Key derivation of both parties.
    auto r = kem_derive_key_pair(suite.kem, hex(t, "ikmR"));
    auto e = kem_derive_key_pair(suite.kem, hex(t, "ikmE"));
    ASSERT_TRUE(r && e);
    EXPECT_EQ(view(r->private_key), hex(t, "skRm"));
    EXPECT_EQ(r->public_key, hex(t, "pkRm"));
    EXPECT_EQ(view(e->private_key), hex(t, "skEm"));
    EXPECT_EQ(e->public_key, hex(t, "pkEm"));

    // Encapsulation with the vector's ephemeral input, and decapsulation.
    auto enc = dhkem::encapsulate_derand(hex(t, "pkRm"), hex(t, "ikmE"));
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->enc, hex(t, "enc"));
    EXPECT_EQ(view(enc->shared_secret), hex(t, "shared_secret"));
    auto ss = kem_decap(suite.kem, hex(t, "enc"), hex(t, "skRm"));
    ASSERT_TRUE(ss);
    EXPECT_EQ(view(*ss), hex(t, "shared_secret"));

    // Key schedule.
    const Bytes info = hex(t, "info");
    auto ks = hpke_key_schedule_base(suite, hex(t, "shared_secret"), info);
    ASSERT_TRUE(ks);
    EXPECT_EQ(view(ks->key), hex(t, "key"));
    EXPECT_EQ(view(ks->base_nonce), hex(t, "base_nonce"));
    EXPECT_EQ(view(ks->exporter_secret), hex(t, "exporter_secret"));

    // Messages at their sequence numbers (0, 1, 2, 4, 255, 256): nonce,
    // seal and open; a flipped ciphertext bit does not open.
    for (const auto& m : t.find("encryptions")->as_array()) {
      const std::uint64_t seq = num(m, "sequence number");
      SCOPED_TRACE(seq);
      const Bytes nonce = hpke_nonce(view(ks->base_nonce), seq);
      EXPECT_EQ(nonce, hex(m, "nonce"));
      auto ct = aead_seal(suite.aead, view(ks->key), nonce, hex(m, "aad"), hex(m, "pt"));
      ASSERT_TRUE(ct);
      EXPECT_EQ(*ct, hex(m, "ct"));
      auto pt = aead_open(suite.aead, view(ks->key), nonce, hex(m, "aad"), hex(m, "ct"));
      ASSERT_TRUE(pt);
      EXPECT_EQ(*pt, hex(m, "pt"));
      Bytes bad = hex(m, "ct");
      bad[0] ^= 1;
      EXPECT_FALSE(aead_open(suite.aead, view(ks->key), nonce, hex(m, "aad"), bad));
      if (seq == 0) {
        // The single-shot calls are the first message of a context.
        auto sealed = hpke_seal_with_secret(suite, hex(t, "shared_secret"), info, hex(m, "aad"), hex(m, "pt"));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(*sealed, hex(m, "ct"));
        auto opened = hpke_open_base(suite, hex(t, "enc"), hex(t, "skRm"), info, hex(m, "aad"), hex(m, "ct"));
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, hex(m, "pt"));
      }
    }

    for (const auto& x : t.find("exports")->as_array()) {
      auto out = hpke_export(suite, view(ks->exporter_secret), hex(x, "exporter_context"), num(x, "L"));
      ASSERT_TRUE(out);
      EXPECT_EQ(view(*out), hex(x, "exported_value"));
    }
  }
  EXPECT_EQ(checked, 2);  // one base-mode vector per AEAD in Appendix A
}

TEST(XWingDraft, KeyGenerationEncapsulationDecapsulation) {
  const json::Value cases = load("xwing/test-vectors.json");
  ASSERT_FALSE(cases.as_array().empty());
  for (const auto& t : cases.as_array()) {
    // The private key is the key-generation seed itself.
    EXPECT_EQ(hex(t, "sk"), hex(t, "seed"));
    auto pk = xwing::public_key_from_seed(hex(t, "seed"));
    ASSERT_TRUE(pk);
    EXPECT_EQ(*pk, hex(t, "pk"));
    auto derived_pk = kem_public_key(KemId::XWing, hex(t, "sk"));
    ASSERT_TRUE(derived_pk);
    EXPECT_EQ(*derived_pk, hex(t, "pk"));

    auto e = xwing::encapsulate_derand(hex(t, "pk"), hex(t, "eseed"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->enc, hex(t, "ct"));
    EXPECT_EQ(view(e->shared_secret), hex(t, "ss"));

    auto ss = kem_decap(KemId::XWing, hex(t, "ct"), hex(t, "sk"));
    ASSERT_TRUE(ss);
    EXPECT_EQ(view(*ss), hex(t, "ss"));
  }
}

}  // namespace
}  // namespace orvim::mls
