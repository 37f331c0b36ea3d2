// Every Wycheproof vector of the classical primitives, in both directions:
// a "valid" vector must be accepted with exactly the expected output, an
// "invalid" one refused. "acceptable" vectors are decided per primitive and
// explained where they occur. Each test counts what it ran and asserts the
// count against the file's own total, so a missing or truncated file fails.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "orvim-crypto/ecdsa_p256.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"
#include "orvim-crypto/symmetric.hpp"
#include "testing/vectors.hpp"

namespace orvim::crypto {
namespace {

using orvim::testing::load_vectors;
using orvim::testing::unhex;

// Feeds each primitive its vector file and books the outcome. A test loads the JSON, walks groups
// and vectors, opens, decrypts, derives or verifies, and compares with the stated result. For the
// ciphers a valid vector is then sealed or encrypted again, which gives the same bytes because key
// and nonce or IV come from the file. A Tally takes one increment per vector, in exactly one
// field, and report() runs last to compare the sum with the file. A fatal assertion leaves the
// test before report(), so a missing summary line points to an earlier failure.
struct Tally {
  std::string name;
  int valid = 0;       // accepted with the expected output
  int invalid = 0;     // refused
  int acceptable = 0;  // "acceptable" vectors, handled as documented per test
  int other_path = 0;  // run through a general path (sizes our wrapper does not serve)
  int skipped = 0;     // not runnable at all; the reason is printed
  // Skipped and general-path vectors belong in the sum, because the file's total counts them too.
  // Counting a vector in two fields would break the match.
  int total() const { return valid + invalid + acceptable + other_path + skipped; }
  void report(const nlohmann::json& file) const {
    std::cout << "[wycheproof] " << name << ": " << total() << " vectors (valid " << valid << ", invalid " << invalid
              << ", acceptable " << acceptable << ", general path " << other_path << ", skipped " << skipped
              << ")\n";
    ASSERT_GT(total(), 0) << name << ": no vector ran";
    // A file without numberOfTests yields -1, which no tally can equal.
    ASSERT_EQ(total(), file.value("numberOfTests", -1)) << name << ": vector count differs from the file's total";
  }
};

std::string id(const nlohmann::json& t) { return "tcId " + std::to_string(t["tcId"].get<int>()); }

// Folds an error and a false verdict into one "not accepted". Testing has_value() alone would take
// a signature that was checked and found false for a good one.
bool is_true(const Result<bool, CryptoError>& r) { return r.has_value() && *r; }

// A general AES-GCM through OpenSSL for key and nonce sizes that our
// AES-256-GCM wrapper does not take. Returns nothing when refused.
std::optional<Bytes> evp_gcm(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in,
                             const Bytes& tag) {
  // The key must be 16, 24 or 32 bytes. EVP_CipherInit_ex2 is given no key length and reads as
  // many bytes as the cipher named here needs; a length that is neither 16 nor 24 selects
  // AES-256-GCM.
  const char* name = key.size() == 16 ? "AES-128-GCM" : key.size() == 24 ? "AES-192-GCM" : "AES-256-GCM";
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> c(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                            EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (iv.empty()) return std::nullopt;
  int len = 0;
  Bytes out(in.size() + 16);
  // The order matters: the cipher is set without key or nonce, then the nonce length, and the
  // nonce itself last. Given at once, the nonce would be read with GCM's default length of 12
  // bytes.
  if (EVP_CipherInit_ex2(ctx.get(), c.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  // Decryption needs the expected tag in the context before EVP_CipherFinal_ex compares it. The
  // const_cast is there because the control call takes a non-const pointer.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                                      const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::nullopt;
  }
  // A null output pointer marks these bytes as AAD, which has to go in before any text.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  // On decryption this is where the tag is checked, so the plaintext already in out is returned
  // only after success. GCM adds no bytes here, which leaves the tag's place behind the text free.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + in.size(), &len) != 1) return std::nullopt;
  if (encrypt) {
    // Puts the tag directly behind the ciphertext, the same layout as sealed in the test below. It
    // is a full 16 bytes whatever size the vector's tag has.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
    return out;
  }
  out.resize(in.size());
  return out;
}

TEST(WycheproofClassical, AesGcm) {
  const auto file = load_vectors("wycheproof/aes_gcm_test.json");
  Tally tally{"aes_gcm"};
  for (const auto& g : file["testGroups"]) {
    // The file gives sizes in bits: 256, 96 and 128 stand for a 32-byte key, a 12-byte nonce and a
    // 16-byte tag.
    const bool ours = g["keySize"] == 256 && g["ivSize"] == 96 && g["tagSize"] == 128;
    for (const auto& t : g["tests"]) {
      const Bytes key = unhex(t["key"]), iv = unhex(t["iv"]), aad = unhex(t["aad"]), msg = unhex(t["msg"]);
      const Bytes sealed = concat(unhex(t["ct"]), unhex(t["tag"]));
      const bool valid = t["result"] == "valid";
      ASSERT_NE(t["result"], "acceptable") << id(t);
      if (ours) {
        auto opened = aes256_gcm_open_aad(key, iv, aad, sealed);
        if (valid) {
          ASSERT_TRUE(opened.has_value()) << id(t) << ": " << opened.error().message();
          EXPECT_EQ(*opened, msg) << id(t);
          auto resealed = aes256_gcm_seal_aad(key, iv, aad, msg);
          ASSERT_TRUE(resealed.has_value()) << id(t);
          EXPECT_EQ(*resealed, sealed) << id(t);
          ++tally.valid;
        } else {
          ASSERT_FALSE(opened.has_value()) << id(t) << " (" << t["comment"] << ") was accepted";
          EXPECT_EQ(opened.error().kind, CryptoErrorKind::AesGcm);
          ++tally.invalid;
        }
        continue;
      }
      // Sizes outside AES-256 with a 96-bit nonce: the wrapper must refuse
      // them outright; the vector itself is checked through OpenSSL directly.
      EXPECT_FALSE(aes256_gcm_open_aad(key, iv, aad, sealed).has_value()) << id(t);
      EXPECT_FALSE(aes256_gcm_seal_aad(key, iv, aad, msg).has_value()) << id(t);
      if (iv.size() > 128) {
        // OpenSSL's GCM takes nonces of at most 128 bytes; our wrapper's
        // refusal above is all there is to check for these.
        ++tally.skipped;
        // Without this the vector would also be counted in other_path, and the total would exceed
        // the file's.
        continue;
      }
      auto opened = evp_gcm(false, key, iv, aad, unhex(t["ct"]), unhex(t["tag"]));
      if (valid) {
        ASSERT_TRUE(opened.has_value()) << id(t);
        EXPECT_EQ(*opened, msg) << id(t);
        auto resealed = evp_gcm(true, key, iv, aad, msg, {});
        ASSERT_TRUE(resealed.has_value()) << id(t);
        EXPECT_EQ(*resealed, sealed) << id(t);
      } else {
        EXPECT_FALSE(opened.has_value()) << id(t);
      }
      // Valid and invalid vectors both land here, so the valid and invalid counts in the report
      // cover the wrapper's own sizes alone.
      ++tally.other_path;
    }
  }
  std::cout << "[wycheproof] aes_gcm: " << tally.skipped
            << " vectors skipped: nonce above OpenSSL's 128-byte GCM limit (our wrapper refused them)\n";
  tally.report(file);
}

TEST(WycheproofClassical, AesCbcPkcs5) {
  const auto file = load_vectors("wycheproof/aes_cbc_pkcs5_test.json");
  Tally tally{"aes_cbc_pkcs5"};
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      const Bytes key = unhex(t["key"]), iv = unhex(t["iv"]), msg = unhex(t["msg"]), ct = unhex(t["ct"]);
      ASSERT_NE(t["result"], "acceptable") << id(t);
      auto dec = aes_cbc_decrypt(key, iv, ct);
      if (t["result"] == "valid") {
        ASSERT_TRUE(dec.has_value()) << id(t) << ": " << dec.error().message();
        EXPECT_EQ(*dec, msg) << id(t);
        // The padding is fixed by the message length and the IV is the vector's, so encryption has
        // to reproduce ct exactly.
        auto enc = aes_cbc_encrypt(key, iv, msg);
        ASSERT_TRUE(enc.has_value()) << id(t);
        EXPECT_EQ(*enc, ct) << id(t);
        ++tally.valid;
      } else {
        EXPECT_FALSE(dec.has_value()) << id(t) << " (" << t["comment"] << ") was accepted";
        ++tally.invalid;
      }
    }
  }
  tally.report(file);
}

TEST(WycheproofClassical, HkdfSha256) {
  const auto file = load_vectors("wycheproof/hkdf_sha256_test.json");
  Tally tally{"hkdf_sha256"};
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      const std::size_t size = t["size"].get<std::size_t>();
      auto out = hkdf_sha256(unhex(t["ikm"]), unhex(t["salt"]), unhex(t["info"]), size);
      ASSERT_NE(t["result"], "acceptable") << id(t);
      if (t["result"] == "valid") {
        ASSERT_TRUE(out.has_value()) << id(t) << ": " << out.error().message();
        EXPECT_EQ(Bytes(out->view().begin(), out->view().end()), unhex(t["okm"])) << id(t);
        ++tally.valid;
      } else {
        ASSERT_FALSE(out.has_value()) << id(t);
        // HKDF-SHA-256 can give at most 255 * 32 = 8160 bytes, so the requested size is a
        // parameter that can be out of range; a request for 8161 has to end in this kind.
        EXPECT_EQ(out.error().kind, CryptoErrorKind::KdfParameter) << id(t);
        ++tally.invalid;
      }
    }
  }
  tally.report(file);
}

TEST(WycheproofClassical, HmacSha256) {
  const auto file = load_vectors("wycheproof/hmac_sha256_test.json");
  Tally tally{"hmac_sha256"};
  for (const auto& g : file["testGroups"]) {
    const std::size_t tag_len = g["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : g["tests"]) {
      const Bytes key = unhex(t["key"]), msg = unhex(t["msg"]), tag = unhex(t["tag"]);
      ASSERT_NE(t["result"], "acceptable") << id(t);
      // Truncated tags compare against the leading bytes of the full MAC.
      const auto mac = hmac_sha256(key, msg);
      // The length test comes first, so ct_equal sees two spans of equal size. With tagSize 128,
      // tag_len is 16 and the first 16 of the 32 MAC bytes are compared; a tag of another length
      // is no match at once.
      const bool match = tag.size() == tag_len && ct_equal(ByteSpan(mac).first(tag_len), tag);
      if (t["result"] == "valid") {
        EXPECT_TRUE(match) << id(t);
        if (tag_len == 32) {
          EXPECT_TRUE(hmac_sha256_verify(key, msg, tag)) << id(t);
        }
        HmacSha256 inc(key);  // the incremental form, fed in two pieces
        // For 5 bytes the split is 2 and 3, for 1 byte it is 0 and 1, and for an empty message
        // both pieces are empty, so an empty update must change nothing.
        inc.update(ByteSpan(msg).first(msg.size() / 2));
        inc.update(ByteSpan(msg).subspan(msg.size() / 2));
        EXPECT_EQ(inc.finish(), mac) << id(t);
        ++tally.valid;
      } else {
        EXPECT_FALSE(match) << id(t);
        EXPECT_FALSE(hmac_sha256_verify(key, msg, tag)) << id(t);
        ++tally.invalid;
      }
    }
  }
  tally.report(file);
}

// "acceptable" X25519 vectors are public keys that RFC 7748 processes like
// any other (low-order points, non-canonical u, twist points). Our X25519
// rejects no peer key, so each must give exactly the stated shared secret,
// the all-zero one included.
TEST(WycheproofClassical, X25519) {
  const auto file = load_vectors("wycheproof/x25519_test.json");
  Tally tally{"x25519"};
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      const Bytes priv = unhex(t["private"]), pub = unhex(t["public"]), shared = unhex(t["shared"]);
      ASSERT_NE(t["result"], "invalid") << id(t) << ": this file has no invalid vectors; a new one needs a rule";
      // The function returns the secret itself, not a Result, so no peer key can be reported as an
      // error; a low-order point shows as 32 zero bytes in the comparison.
      const SecretBytes got = x25519_shared_secret(priv, pub);
      EXPECT_EQ(Bytes(got.view().begin(), got.view().end()), shared) << id(t) << " " << t["comment"];
      (t["result"] == "valid" ? tally.valid : tally.acceptable)++;
    }
  }
  tally.report(file);
}

TEST(WycheproofClassical, Ed25519) {
  const auto file = load_vectors("wycheproof/ed25519_test.json");
  Tally tally{"ed25519"};
  // A subset of the invalid count, kept outside the tally so that no vector is added to the total
  // twice.
  int refused_as_error = 0;
  for (const auto& g : file["testGroups"]) {
    const Bytes pk = unhex(g["publicKey"]["pk"]);
    for (const auto& t : g["tests"]) {
      const Bytes msg = unhex(t["msg"]), sig = unhex(t["sig"]);
      ASSERT_NE(t["result"], "acceptable") << id(t);
      auto r = verify_ed25519(pk, msg, sig);
      if (t["result"] == "valid") {
        EXPECT_TRUE(is_true(r)) << id(t) << (r ? "" : ": " + r.error().message());
        ++tally.valid;
      } else {
        EXPECT_FALSE(is_true(r)) << id(t) << " (" << t["comment"] << ") was accepted";
        // This tests for an error, not for a false verdict: a signature that was checked and does
        // not verify gives a Result holding false and skips the block.
        if (!r) {
          // Only a malformed signature length may be an error here: every
          // key in this file is a valid point.
          EXPECT_EQ(r.error().kind, CryptoErrorKind::InvalidSignature) << id(t);
          EXPECT_NE(sig.size(), kEd25519SignatureLen) << id(t);
          ++refused_as_error;
        }
        ++tally.invalid;
      }
    }
  }
  std::cout << "[wycheproof] ed25519: " << refused_as_error << " invalid vectors refused as errors (bad length)\n";
  tally.report(file);
}

TEST(WycheproofClassical, EcdsaP256P1363) {
  const auto file = load_vectors("wycheproof/ecdsa_secp256r1_sha256_p1363_test.json");
  Tally tally{"ecdsa_secp256r1_sha256_p1363"};
  for (const auto& g : file["testGroups"]) {
    const Bytes pk = unhex(g["publicKey"]["uncompressed"]);
    for (const auto& t : g["tests"]) {
      // P1363 signatures are r and s side by side, 32 bytes each for P-256, not a DER sequence.
      const Bytes msg = unhex(t["msg"]), sig = unhex(t["sig"]);
      ASSERT_NE(t["result"], "acceptable") << id(t);
      auto r = ecdsa_p256_verify(pk, msg, sig);
      if (t["result"] == "valid") {
        EXPECT_TRUE(is_true(r)) << id(t) << (r ? "" : ": " + r.error().message());
        ++tally.valid;
      } else {
        EXPECT_FALSE(is_true(r)) << id(t) << " (" << t["comment"] << ") was accepted";
        ++tally.invalid;
      }
    }
  }
  tally.report(file);
}

TEST(WycheproofClassical, ChaCha20Poly1305) {
  const auto file = load_vectors("wycheproof/chacha20_poly1305_test.json");
  Tally tally{"chacha20_poly1305"};
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      const Bytes key = unhex(t["key"]), iv = unhex(t["iv"]), aad = unhex(t["aad"]), msg = unhex(t["msg"]);
      const Bytes sealed = concat(unhex(t["ct"]), unhex(t["tag"]));
      ASSERT_NE(t["result"], "acceptable") << id(t);
      auto opened = chacha20_poly1305_open(key, iv, aad, sealed);
      if (t["result"] == "valid") {
        ASSERT_TRUE(opened.has_value()) << id(t) << ": " << opened.error().message();
        EXPECT_EQ(*opened, msg) << id(t);
        auto resealed = chacha20_poly1305_seal(key, iv, aad, msg);
        ASSERT_TRUE(resealed.has_value()) << id(t);
        EXPECT_EQ(*resealed, sealed) << id(t);
        ++tally.valid;
      } else {
        EXPECT_FALSE(opened.has_value()) << id(t) << " (" << t["comment"] << ") was accepted";
        // Sealing has no tag to get wrong, so with a 12-byte nonce it may well succeed on an
        // invalid vector. Only a nonce of another length has to be refused in this direction as
        // well.
        if (iv.size() != 12) {
          EXPECT_FALSE(chacha20_poly1305_seal(key, iv, aad, msg).has_value()) << id(t);
        }
        ++tally.invalid;
      }
    }
  }
  tally.report(file);
}

}  // namespace
}  // namespace orvim::crypto
