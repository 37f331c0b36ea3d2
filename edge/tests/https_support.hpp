// Fixture pieces of the HTTPS transport tests: free loopback ports, an
// in-memory key source, certificates made to order, signed tokens and curl
// as an independent client.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "edge/core/inbound.hpp"
#include "orvim-crypto/ed25519.hpp"

namespace orvim::edge::testing {

// A port that was free a moment ago on 127.0.0.1 (bound to port 0, read back
// and released): for configurations that need the port before listening.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Keys held in memory; `revoked` keys fail check_key_usable, and
// `fail_lookups` makes every lookup an error.
class FakeKeys final : public VerifyKeySource {
 public:
  void add(const std::string& id, const std::array<std::uint8_t, 32>& pub) {
    std::lock_guard lock(mu_);
    keys_[id] = pub;
  }
  void revoke(const std::string& id) {
    std::lock_guard lock(mu_);
    revoked_.insert(id);
  }
  // The key is not usable before `t` (as a key registered at `t`).
  void set_valid_from(const std::string& id, UtcTime t) {
    std::lock_guard lock(mu_);
    valid_from_[id] = t;
  }
  bool fail_lookups = false;
  std::atomic<int> lookups{0};

  Result<persist::verify::HybridOutcome, persist::verify::HybridVerifyError> verify_hybrid_via_directory(
      ByteSpan, std::string_view, std::string_view, std::optional<std::string_view>,
      const persist::verify::HybridPolicy&, std::optional<persist::verify::Duration>) override {
    return unexpected(persist::verify::HybridVerifyError{});
  }
  Result<std::vector<AccordHolder>, VerifyFailure> list_accord_holders() override { return std::vector<AccordHolder>{}; }
  Result<std::optional<std::array<std::uint8_t, 32>>, VerifyFailure> lookup_public_key(std::string_view id) override {
    ++lookups;
    if (fail_lookups) {
      return unexpected(VerifyFailure::of(VerifyFailureKind::SubstrateUnavailable, "database is locked at /secret/path"));
    }
    std::lock_guard lock(mu_);
    auto it = keys_.find(std::string(id));
    if (it == keys_.end()) return std::optional<std::array<std::uint8_t, 32>>();
    return std::optional<std::array<std::uint8_t, 32>>(it->second);
  }
  Result<void, VerifyFailure> check_key_usable(std::string_view id, UtcTime now) override {
    std::lock_guard lock(mu_);
    if (!keys_.contains(std::string(id))) return unexpected(VerifyFailure::of(VerifyFailureKind::UnknownSigningKey));
    if (auto it = valid_from_.find(std::string(id)); it != valid_from_.end() && now < it->second) {
      return unexpected(VerifyFailure::of(VerifyFailureKind::SignatureInvalid, "signing key not yet valid"));
    }
    if (revoked_.contains(std::string(id))) {
      return unexpected(VerifyFailure::of(VerifyFailureKind::SignatureInvalid, "signing key revoked by steward-1"));
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::array<std::uint8_t, 32>> keys_;
  std::set<std::string> revoked_;
  std::map<std::string, UtcTime> valid_from_;
};

inline std::array<std::uint8_t, 32> ed_public(const Bytes& seed) {
  auto pub = crypto::ed25519_public_key(seed);
  std::array<std::uint8_t, 32> out{};
  std::copy(pub->begin(), pub->end(), out.begin());
  return out;
}

// A compact JWS over the two JSON texts, signed with the Ed25519 seed.
inline std::string sign_jwt(const std::string& header_json, const std::string& claims_json, const Bytes& seed) {
  const std::string input = base64url_encode_unpadded(as_bytes(header_json)) + "." +
                            base64url_encode_unpadded(as_bytes(claims_json));
  auto sig = crypto::ed25519_sign(seed, as_bytes(input));
  return input + "." + base64url_encode_unpadded(*sig);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline PkeyPtr ed25519_key(const Bytes& seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}
inline PkeyPtr p256_key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject;  // ("CN", "edge-a"), ("emailAddress", ...)
  long not_before_secs = -3600;
  long not_after_secs = 3600;
};

struct MadeCert {
  Bytes der;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A self-signed certificate over `key` (Ed25519 keys sign without a digest).
inline MadeCert make_cert(EVP_PKEY* key, const CertSpec& spec) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before_secs);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after_secs);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : spec.subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  const bool ed = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
  EXPECT_GT(X509_sign(x, key, ed ? nullptr : EVP_sha256()), 0);
  MadeCert out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long len = BIO_get_mem_data(b, &p);
  out.cert_pem.assign(p, static_cast<std::size_t>(len));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(b, &p);
  out.key_pem.assign(p, static_cast<std::size_t>(len));
  BIO_free(b);
  X509_free(x);
  return out;
}

inline void write_text(const std::string& path, const std::string& text, mode_t mode = 0600) {
  ASSERT_TRUE(write_file_atomic(path, as_bytes(text), mode).has_value());
}

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string http_version;
  std::string body;
  double first_byte_secs = -1;  // from the start until the answer's first byte
};

// Runs curl with `args` and reads "<body>\n<status> <http_version>
// <time_starttransfer>" from its output (the -w format writes the last
// line). `input`, when given, is a shell command whose output is curl's
// standard input.
inline CurlResult run_curl(const std::string& args, const std::string& input = "") {
  const std::string cmd = (input.empty() ? "" : input + " | ") +
                          "curl -sS --max-time 10 -o - -w '\\n%{http_code} %{http_version} %{time_starttransfer}' " +
                          args + " 2>/dev/null";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.body = out.substr(0, nl);
  const std::string tail = out.substr(nl + 1);
  const auto sp = tail.find(' ');
  r.status = std::atoi(tail.substr(0, sp).c_str());
  if (sp == std::string::npos) return r;
  const auto sp2 = tail.find(' ', sp + 1);
  r.http_version = tail.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  if (sp2 != std::string::npos) r.first_byte_secs = std::atof(tail.substr(sp2 + 1).c_str());
  return r;
}

}  // namespace orvim::edge::testing
