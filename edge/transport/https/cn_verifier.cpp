// The federation client-certificate rule over OpenSSL's X.509 parser.
#include "edge/transport/https/cn_verifier.hpp"

#include <climits>
#include <cstring>

#include "base/codec.hpp"
#include "edge/core/inbound.hpp"
#include "edge/transport/https/lookup_pool.hpp"
#include "edge/transport/https/openssl_util.hpp"
#include "base/secret.hpp"

namespace orvim::edge::transport::https {

namespace {

// The entry's value as UTF-8 text, none when it is not a string type.
std::optional<std::string> entry_text(X509_NAME_ENTRY* e) {
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, data);
  // A failed conversion leaves an entry in OpenSSL's per-thread error queue; it is cleared so that
  // it cannot be taken for the cause of a later failure.
  if (n < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The explicit length keeps a NUL byte inside the name, so the directory is asked for the whole
  // value and not for a prefix of it.
  std::string s(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::optional<std::string> first_name(X509_NAME* subject, int nid) {
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != nid) continue;
    // An entry that does not convert is passed over: with two CNs of which the first is
    // unreadable, the second is used. An empty string still counts as a name.
    if (auto text = entry_text(e)) return text;
  }
  return std::nullopt;
}

}  // namespace

Result<ClientCertName, std::string> parse_federation_client_cert(ByteSpan der) {
  // The bound makes the cast to `long` below lossless where `long` has 32 bits.
  if (der.size() > INT_MAX) return unexpected(std::string("x509 parse: certificate too large"));
  const unsigned char* p = der.data();
  ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return unexpected("x509 parse: " + ossl::last_error());
  // d2i_X509 moves `p` past what it parsed: for a 700-byte certificate in a 705-byte input it
  // stops at 700, and the input is refused.
  if (p != der.data() + der.size()) return unexpected(std::string("x509 parse: trailing bytes after certificate"));

  X509_NAME* subject = X509_get_subject_name(cert.get());
  auto name = first_name(subject, NID_commonName);
  if (!name) name = first_name(subject, NID_pkcs9_emailAddress);
  if (!name) return unexpected(std::string("no CN RDN in subject"));

  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* key = nullptr;
  int key_len = 0;
  // `alg` and `key` point into the certificate and are not owned here, so the key is copied out
  // before `cert` goes away.
  if (!spki || X509_PUBKEY_get0_param(&alg, &key, &key_len, nullptr, spki) != 1) {
    return unexpected("x509 parse: " + ossl::last_error());
  }
  char oid[128];
  // The last argument asks for dotted numbers instead of a name. The result is the full length
  // needed, which can exceed the buffer, hence the cap at 127 characters.
  const int oid_len = OBJ_obj2txt(oid, sizeof oid, alg, 1);
  const std::string oid_text = oid_len > 0 ? std::string(oid, std::min<std::size_t>(oid_len, sizeof oid - 1)) : "?";
  if (oid_text != "1.3.101.112") {
    return unexpected("client cert SPKI algorithm " + oid_text + " is not Ed25519 (1.3.101.112)");
  }
  // The copy below reads exactly 32 bytes, so this check has to come first.
  if (key_len != 32) return unexpected("client cert Ed25519 SPKI key length " + std::to_string(key_len) + " != 32");
  ClientCertName out;
  out.name = std::move(*name);
  std::memcpy(out.public_key.data(), key, 32);
  return out;
}

Result<std::string, std::string> FederationCnVerifier::verify_client_certificate(ByteSpan der) const {
  auto parsed = parse_federation_client_cert(der);
  if (!parsed) return unexpected("federation cn parse: " + parsed.error());
  if (!keys_) return unexpected(std::string("directory error: no key source"));
  // The task holds its own copies of the pointer and the name, because it may still be running
  // after the wait has timed out and this call has returned.
  auto keys = keys_;
  auto looked = pool_.run_for([keys, name = parsed->name] { return keys->lookup_public_key(name); }, timeout_);
  // The result has three layers: no answer in time, an error from the directory, and an answer
  // that holds no key for the name.
  if (!looked) return unexpected(std::string("directory error: lookup did not answer in time"));
  if (!*looked) return unexpected("directory error: " + looked->error().display());
  const auto& key = **looked;
  if (!key) return unexpected("client cert CN=" + parsed->name + " not in federation_keys directory");
  if (!ct_equal(ByteSpan(key->data(), 32), ByteSpan(parsed->public_key.data(), 32))) {
    return unexpected("client cert CN=" + parsed->name + " SPKI does not match federation_keys.pubkey_ed25519_base64");
  }
  return parsed->name;
}

std::string FederationCnVerifier::debug_form() const {
  if (!ca_pool_certs_) return "FederationCnVerifier { ca_pool_certs: None }";
  return "FederationCnVerifier { ca_pool_certs: Some(" + std::to_string(ca_pool_certs_->size()) + " certificates) }";
}

}  // namespace orvim::edge::transport::https
