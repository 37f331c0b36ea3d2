// PEM readers and the development certificate (OpenSSL).
#include "edge/transport/https/pem.hpp"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "base/file.hpp"
#include "edge/transport/https/openssl_util.hpp"

namespace orvim::edge::transport::https {

namespace {

// One PEM section; `data` is the decoded DER.
struct Section {
  // The label from the BEGIN line, such as "CERTIFICATE"; the parsers choose sections by comparing
  // it exactly.
  std::string name;
  SecretBytes data;
};

// Only `end` means the input ran out cleanly; `malformed` comes with its reason in the `error`
// argument, and `section` with `out` filled.
enum class Next { section, end, malformed };

// Reads the next section of `bio`. OpenSSL reports "no start line" when only
// text without a further BEGIN line is left: that is the end, not a fault.
Next next_section(BIO* bio, Section& out, std::string& error) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Errors left by earlier calls would otherwise mix with this one's, and the text reported for a
  // malformed section could be theirs.
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    // Peeking leaves the error queued, so last_error() can still turn it into text when it is not
    // the plain end of input.
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return Next::end;
    }
    error = ossl::last_error();
    return Next::malformed;
  }
  out.name = name;
  out.data = SecretBytes(ByteSpan(data, static_cast<std::size_t>(len)));
  // The decoded bytes may be a private key, and `out` holds its own copy by now, so this one is
  // wiped before its memory is freed.
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return Next::section;
}

// `prefix` opens the message, giving "read tls key <path>: <reason>"; the reason is the system's
// text, or the reader's own message when there is none.
Result<SecretBytes, TransportError> read_bounded(const std::string& path, const std::string& prefix) {
  auto bytes = read_file_secret(path, kMaxPemFileBytes);
  if (!bytes) {
    const std::string why = bytes.error().system_text.empty() ? bytes.error().message : bytes.error().system_text;
    return unexpected(TransportError::config(prefix + " " + path + ": " + why));
  }
  return std::move(*bytes);
}

// The BIO reads `pem` in place without copying, so those bytes must outlive it. Both callers check
// the size against INT_MAX first, which keeps the cast to int exact.
ossl::Bio memory_bio(ByteSpan pem) {
  return ossl::Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

// One malformed section fails the whole parse, even after good certificates. The DER is copied as
// it stands and is not checked to be a valid certificate here.
Result<std::vector<Bytes>, TransportError> parse_cert_chain_pem(ByteSpan pem, const std::string& origin) {
  if (pem.size() > INT_MAX) return unexpected(TransportError::config("parse cert chain PEM: file too large"));
  auto bio = memory_bio(pem);
  std::vector<Bytes> certs;
  for (;;) {
    Section s;
    std::string error;
    const Next n = next_section(bio.get(), s, error);
    if (n == Next::end) break;
    if (n == Next::malformed) return unexpected(TransportError::config("parse cert chain PEM: " + error));
    if (s.name == "CERTIFICATE") certs.emplace_back(s.data.data(), s.data.data() + s.data.size());
  }
  // Reached for empty input too, and for a file that holds only other sections, such as a lone
  // key.
  if (certs.empty()) return unexpected(TransportError::config("no certificates parsed from " + origin));
  return certs;
}

// Stops at the first accepted label, so whatever follows that key is not read. An "EC PARAMETERS"
// section ahead of an "EC PRIVATE KEY" is passed over, while a file with only "ENCRYPTED PRIVATE
// KEY" ends in "no private key found".
Result<PrivateKeyDer, TransportError> parse_private_key_pem(ByteSpan pem, const std::string& origin) {
  if (pem.size() > INT_MAX) return unexpected(TransportError::config("parse private key PEM: file too large"));
  auto bio = memory_bio(pem);
  for (;;) {
    Section s;
    std::string error;
    const Next n = next_section(bio.get(), s, error);
    if (n == Next::end) break;
    if (n == Next::malformed) return unexpected(TransportError::config("parse private key PEM: " + error));
    if (s.name == "PRIVATE KEY" || s.name == "RSA PRIVATE KEY" || s.name == "EC PRIVATE KEY") {
      return PrivateKeyDer{std::move(s.name), std::move(s.data)};
    }
  }
  return unexpected(TransportError::config("no private key found in " + origin));
}

Result<std::vector<Bytes>, TransportError> read_cert_chain(const std::string& path) {
  auto bytes = read_bounded(path, "read cert chain");
  if (!bytes) return unexpected(bytes.error());
  return parse_cert_chain_pem(ByteSpan(bytes->data(), bytes->size()), path);
}

Result<PrivateKeyDer, TransportError> read_private_key(const std::string& path) {
  auto bytes = read_bounded(path, "read tls key");
  if (!bytes) return unexpected(bytes.error());
  return parse_private_key_pem(ByteSpan(bytes->data(), bytes->size()), path);
}

namespace {

// Takes ownership of `key`, which may be null: both callers pass OpenSSL's result straight in and
// the failure is reported here. The signature covers the other fields, so they must all be set
// before signing. Both PEM texts are encoded in memory before either file is written, so a failure
// up to then leaves the disk untouched.
Result<DevCertPair, TransportError> mint_with_key(const std::filesystem::path& dir, std::string_view key_id,
                                                  std::string_view host, ossl::Pkey key) {
  auto fail = [](std::string what) { return unexpected(TransportError::config(std::move(what) + ": " + ossl::last_error())); };
  if (!key) return fail("Ed25519 key");
  ossl::Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail("certificate parameters");

  // A random positive 127-bit serial.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("certificate serial");
  // With the top bit clear, 0xc3 becoming 0x43 for example, the DER integer needs no leading zero
  // byte and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!sn || X509_set_serialNumber(cert.get(), sn) != 1) {
    ASN1_INTEGER_free(sn);
    return fail("certificate serial");
  }
  // The certificate keeps its own copy of the serial, so this one is freed on success as well as
  // on failure.
  ASN1_INTEGER_free(sn);

  // Valid from an hour ago (clock skew between the two edges) for a year.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600)) {
    return fail("certificate validity");
  }
  // This points into the certificate, so the entry added below changes the subject directly and
  // `name` must not be freed. The same name is then set as issuer, as a self-signed certificate
  // needs.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(key_id);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail("certificate parameters");
  }

  // Ownership nests: the set0 calls give the address or DNS string to `gen`, and the push gives
  // `gen` to `names`, so the single GENERAL_NAMES_free below releases everything.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gen = GENERAL_NAME_new();
  const std::string host_text(host);
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host_text.c_str())) {
    GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
  } else {
    // Not being an address is no failure here; an error left queued would be the oldest one and so
    // the text of a later, unrelated failure.
    ERR_clear_error();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, host_text.data(), static_cast<int>(host_text.size()));
    GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
  }
  sk_GENERAL_NAME_push(names, gen);
  const int added = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (added != 1) return fail("certificate subject alternative name");
  // Ed25519 signs the message itself: no digest.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return fail("certificate signing");

  ossl::Bio cert_pem(BIO_new(BIO_s_mem()));
  // A secure-memory BIO, since this text holds the private key: it uses OpenSSL's secure heap when
  // the process has set one up.
  ossl::Bio key_pem(BIO_new(BIO_s_secmem()));
  if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("PEM encoding");
  }
  // Returns a view into the BIO's own buffer, valid only while that BIO lives and is not written
  // to again.
  auto contents = [](BIO* b) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n));
  };
  const std::string id(key_id);
  DevCertPair out{(dir / ("dev-self-signed-" + id + "-cert.pem")).string(),
                  (dir / ("dev-self-signed-" + id + "-key.pem")).string()};
  if (auto w = write_file_atomic(out.cert_path, contents(cert_pem.get()), 0644); !w) {
    return unexpected(TransportError::config("write dev cert " + out.cert_path + ": " + w.error().system_text));
  }
  // The temporary file is created 0600, so the key is never readable by others.
  if (auto w = write_file_atomic(out.key_path, contents(key_pem.get()), 0600); !w) {
    return unexpected(TransportError::config("write dev key " + out.key_path + ": " + w.error().system_text));
  }
  return out;
}

}  // namespace

Result<DevCertPair, TransportError> mint_dev_self_signed_pair(const std::filesystem::path& dir,
                                                              std::string_view key_id, std::string_view host) {
  return mint_with_key(dir, key_id, host, ossl::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
}

// The public key follows from the seed, so repeated calls certify the same key, each time with a
// new serial and validity period.
Result<DevCertPair, TransportError> mint_self_signed_pair_for_key(const std::filesystem::path& dir,
                                                                  std::string_view key_id, std::string_view host,
                                                                  ByteSpan ed25519_seed) {
  // The key constructor below is told 32 bytes whatever the span holds, so a shorter seed would be
  // read past its end.
  if (ed25519_seed.size() != 32) return unexpected(TransportError::config("Ed25519 seed must be 32 bytes"));
  return mint_with_key(dir, key_id, host,
                       ossl::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed25519_seed.data(), 32)));
}

}  // namespace orvim::edge::transport::https
