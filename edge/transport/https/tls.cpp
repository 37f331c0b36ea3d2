// Server and client TLS contexts.
#include "edge/transport/https/tls.hpp"

#include <openssl/provider.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "base/file.hpp"
#include "edge/transport/https/lookup_pool.hpp"
#include "edge/transport/https/openssl_util.hpp"
#include "edge/transport/https/pem.hpp"

namespace orvim::edge::transport::https {

namespace asio = boost::asio;

namespace {

// ALPN wire format: each protocol name follows a byte holding its length, here 8 for "http/1.1".
// The array is built from single characters, so it has no closing NUL and sizeof gives exactly the
// 9 bytes OpenSSL expects.
constexpr unsigned char kClientAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Replaces OpenSSL's chain building for client certificates: the rule is the
// federation directory's, not a CA's.
int verify_client_cert(X509_STORE_CTX* store, void* arg) {
  // The argument is the raw pointer registered in build_server_tls. The context does not own the
  // verifier, so whoever keeps the context must keep ServerTls::verifier alive for as long as
  // handshakes can run.
  const auto* verifier = static_cast<const FederationCnVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free once
  // the verdict is in. A missing leaf becomes -1 and is refused together with an encoding failure.
  const int len = leaf ? i2d_X509(leaf, &der) : -1;
  if (len <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto verdict = verifier->verify_client_certificate(ByteSpan(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  if (!verdict) {
    // Returning 0 fails the handshake. OpenSSL sees only this general code; the verdict's own
    // error is not passed on.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Shared by the server and client contexts: TLS 1.2 or 1.3 only. The cipher preference option has
// an effect only on the server side.
void harden(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
}

// Attaches a DER chain and key to `ctx`.
Result<void, TransportError> use_identity(SSL_CTX* ctx, const std::vector<Bytes>& chain, const PrivateKeyDer& key) {
  auto fail = [] { return unexpected(TransportError::config(ossl::last_error())); };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Bounds the length before the cast to long, which has only 32 bits on some platforms.
    if (chain[i].size() > INT_MAX) return unexpected(TransportError::config("certificate too large"));
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = chain[i].data();
    ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    if (!cert) return fail();
    // The first certificate must be the leaf; the others are sent after it in file order. With
    // three, index 0 becomes the certificate and 1 and 2 the extra chain. Both calls take their
    // own reference, so `cert` may release its own at the end of each pass.
    if (i == 0) {
      if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return fail();
    } else if (SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) {
      return fail();
    }
  }
  const unsigned char* p = key.der.data();
  ossl::Pkey pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size())));
  if (!pkey) return fail();
  // The key goes in after the leaf so the two can be compared. An empty chain also ends here,
  // because the check fails when no certificate is loaded.
  if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) return fail();
  return {};
}

}  // namespace

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

Result<ServerTls, TransportError> build_server_tls(const HttpServerConfig& config, LookupPool& pool) {
  if (!config.tls_cert_path || !config.tls_key_path) {
    return unexpected(TransportError::config("tls_cert_path and tls_key_path must both be set"));
  }
  auto chain = read_cert_chain(*config.tls_cert_path);
  if (!chain) return unexpected(chain.error());
  auto key = read_private_key(*config.tls_key_path);
  if (!key) return unexpected(key.error());

  ServerTls out;
  out.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = out.context->native_handle();
  harden(ctx);
  // No ALPN callback: the server names no protocol in the handshake, and the
  // client's first bytes (the HTTP/2 preface or not) decide what is spoken.

  if (config.mtls_required) {
    // Without a directory of its own, mutual TLS resolves clients through the bearer check's key
    // source; having neither is a Config error.
    std::shared_ptr<VerifyKeySource> keys = config.directory;
    if (!keys && config.bearer) keys = config.bearer->key_source;
    if (!keys) {
      return unexpected(TransportError::config(
          "mtls_required=true requires HttpServerConfig::directory to be set (the federation directory used to "
          "resolve client cert CN → pubkey)"));
    }
    // Stays empty when no client CA file is configured, and the verifier is then built without
    // one.
    std::optional<std::vector<Bytes>> ca;
    if (config.client_ca_path) {
      auto certs = read_cert_chain(*config.client_ca_path);
      if (!certs) return unexpected(certs.error());
      ca = std::move(*certs);
    }
    out.verifier = std::make_shared<FederationCnVerifier>(std::move(keys), std::move(ca), pool,
                                                          config.limits.lookup_timeout);
    // Without FAIL_IF_NO_PEER_CERT, a client that sends no certificate would complete the
    // handshake and the callback would never run.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_client_cert, out.verifier.get());
    // No resumption: a resumed session would skip the directory check, and
    // OpenSSL refuses a resumption offer outright on a server that demands
    // client certificates without a session context, failing a registered
    // client. So no session cache and no tickets: every handshake is full.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // SSL_OP_NO_TICKET ends stateless tickets, but under TLS 1.3 OpenSSL would still issue
    // stateful ones; a count of zero stops those too.
    if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return unexpected(TransportError::config(ossl::last_error()));
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (auto used = use_identity(ctx, *chain, *key); !used) return unexpected(used.error());
  return out;
}

Result<std::shared_ptr<asio::ssl::context>, TransportError> build_client_tls(const HttpsClientConfig& config) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  harden(ctx);
  SSL_CTX_set_alpn_protos(ctx, kClientAlpn, sizeof kClientAlpn);
  // The system's trust store is loaded first, so the certificates from ca_pool add to it and do
  // not replace it.
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  if (config.ca_pool) {
    auto bytes = read_file(*config.ca_pool, kMaxPemFileBytes);
    if (!bytes) {
      return unexpected(TransportError::config("read ca_pool " + *config.ca_pool + ": " + bytes.error().system_text));
    }
    auto certs = parse_cert_chain_pem(*bytes, *config.ca_pool);
    if (!certs) return unexpected(TransportError::config("parse ca_pool PEM: " + certs.error().text));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // One certificate that cannot be decoded or added fails the whole context, so a partly loaded
    // pool is never used.
    for (const Bytes& der : *certs) {
      const unsigned char* p = der.data();
      ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
        return unexpected(TransportError::config("parse ca_pool PEM: " + ossl::last_error()));
      }
    }
  }
  // Both or neither: past this check, client_cert being set implies that client_key is set, which
  // the block below relies on when it dereferences both.
  if (config.client_cert.has_value() != config.client_key.has_value()) {
    return unexpected(TransportError::config("client_cert and client_key must be set together (got only one)"));
  }
  if (config.client_cert) {
    auto cert = read_file(*config.client_cert, kMaxPemFileBytes);
    if (!cert) {
      return unexpected(
          TransportError::config("read client_cert " + *config.client_cert + ": " + cert.error().system_text));
    }
    auto key = read_file_secret(*config.client_key, kMaxPemFileBytes);
    if (!key) {
      return unexpected(
          TransportError::config("read client_key " + *config.client_key + ": " + key.error().system_text));
    }
    // One PEM identity: certificate PEM, a newline, key PEM.
    SecretBytes joined(cert->size() + 1 + key->size());
    // For a 1000-byte certificate file and a 200-byte key file the buffer holds 1201 bytes: the
    // newline sits at index 1000 and the key starts at 1001. The newline keeps the END and BEGIN
    // lines apart when the certificate file has no final line break.
    std::memcpy(joined.data(), cert->data(), cert->size());
    joined.data()[cert->size()] = '\n';
    std::memcpy(joined.data() + cert->size() + 1, key->data(), key->size());
    const ByteSpan view(joined.data(), joined.size());
    // Both parsers get the whole joined buffer, so the chain parser is also handed whatever the
    // key file contains. `view` only borrows from `joined`, which must stay in scope until both
    // are done.
    auto chain = parse_cert_chain_pem(view, "client identity");
    if (!chain) return unexpected(TransportError::config("parse client identity PEM: " + chain.error().text));
    auto pkey = parse_private_key_pem(view, "client identity");
    if (!pkey) return unexpected(TransportError::config("parse client identity PEM: " + pkey.error().text));
    if (auto used = use_identity(ctx, *chain, *pkey); !used) {
      return unexpected(TransportError::config("parse client identity PEM: " + used.error().text));
    }
  }
  return context;
}

}  // namespace orvim::edge::transport::https
