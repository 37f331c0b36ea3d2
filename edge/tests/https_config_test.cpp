// HTTPS configuration: start-up argument validation, PEM readers, the
// development certificate and the client-certificate rule.
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "edge/tests/edge_support.hpp"
#include "edge/tests/https_support.hpp"
#include "edge/transport/https/cn_verifier.hpp"
#include "edge/transport/https/config.hpp"
#include "edge/transport/https/https_transport.hpp"
#include "edge/transport/https/lookup_pool.hpp"
#include "edge/transport/https/pem.hpp"
#include "edge/transport/https/startup.hpp"

namespace orvim::edge::testing {
namespace {

namespace h = transport::https;

// Exercises the HTTPS set-up from its inputs to a listening server: parameters, PEM files, a
// minted development certificate, client certificates and limits from the environment. Most tests
// run a table of inputs against exact error texts, so rewording a message or reordering checks
// shows up here. Files live in temporary directories, and keys come from an in-memory source or
// from one that blocks on purpose. The limits test changes the process environment and so must
// clear it around its cases.
TEST(HttpsConfig, InitParamsAreCheckedInOrder) {
  const Bytes secret{1, 2};
  struct Case {
    std::optional<std::string_view> addr, cert, key;
    bool dev;
    std::string expected;  // "" = ok, "none" = no HTTPS
  };
  // Where two faults meet, the expected text fixes the order. Without an address the lone
  // certificate is not examined, and development mode with just a key reports the conflict, not
  // the missing half. Neither path without development mode gives the same text as one path. Port
  // 99999 fails as syntax because it exceeds 65535.
  const std::vector<Case> cases = {
      {std::nullopt, "c.pem", std::nullopt, false, "none"},
      {"localhost:8443", "c.pem", "k.pem", false,
       "https_listen_addr parse: invalid socket address syntax"},
      {"127.0.0.1:99999", "c.pem", "k.pem", false,
       "https_listen_addr parse: invalid socket address syntax"},
      {"[::1]:8443", std::nullopt, "k.pem", true,
       "conflicting TLS config: dev_self_signed and cert paths cannot both be set"},
      {"0.0.0.0:8443", "c.pem", std::nullopt, false,
       "https_tls_cert_path and https_tls_key_path must both be set (got only one)"},
      {"0.0.0.0:8443", std::nullopt, std::nullopt, false,
       "https_tls_cert_path and https_tls_key_path must both be set (got only one)"},
      {"[::]:8443", std::nullopt, std::nullopt, true, ""},
      {"127.0.0.1:8443", "c.pem", "k.pem", false, ""},
  };
  for (const Case& c : cases) {
    auto r = h::HttpsInitParams::parse(c.addr, c.cert, c.key, false, ByteSpan(secret), c.dev);
    if (c.expected == "none") {
      // Two layers: the outer result says the parameters were valid, the inner optional whether
      // HTTPS was asked for. Both must be checked before the parameters are read.
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
    } else if (c.expected.empty()) {
      ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().message);
      EXPECT_TRUE((*r)->bearer_secret.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.expected);
    }
  }
  auto v6 = h::parse_socket_address("[::]:8443");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->unspecified());
  EXPECT_EQ(v6->text(), "[::]:8443");
  // An IPv6 zone suffix is refused, and so is an address with a colon but no port digits.
  EXPECT_FALSE(h::parse_socket_address("[fe80::1%eth0]:1").has_value());
  EXPECT_FALSE(h::parse_socket_address("1.2.3.4:").has_value());
}

TEST(HttpsConfig, PemReadersFindTheirSectionsAndNameTheirFailures) {
  TempDir tmp;
  auto key = ed25519_key(Bytes(32, 9));
  auto cert = make_cert(key.get(), {{{"CN", "edge-a"}}});
  const std::string only_key = tmp.file("only-key.pem");
  write_text(only_key, cert.key_pem);
  // The file is valid PEM but holds no certificate; that must be an error, not an empty chain.
  auto chain = h::read_cert_chain(only_key);
  ASSERT_FALSE(chain.has_value());
  EXPECT_EQ(chain.error().display(), "transport configuration error: no certificates parsed from " + only_key);

  // A certificate before the key: the key is still found.
  const std::string both = tmp.file("both.pem");
  write_text(both, cert.cert_pem + cert.key_pem);
  auto k = h::read_private_key(both);
  ASSERT_TRUE(k.has_value()) << k.error().display();
  EXPECT_EQ(k->label, "PRIVATE KEY");
  auto c2 = h::read_cert_chain(both);
  ASSERT_TRUE(c2.has_value());
  // The key section in the same file must not be counted as a certificate.
  ASSERT_EQ(c2->size(), 1u);
  EXPECT_EQ((*c2)[0], cert.der);

  // PKCS#1 RSA and SEC1 EC keys.
  PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  PkeyPtr ec = p256_key();
  for (auto [pkey, label] : {std::pair{rsa.get(), "RSA PRIVATE KEY"}, std::pair{ec.get(), "EC PRIVATE KEY"}}) {
    BIO* b = BIO_new(BIO_s_mem());
    // The traditional writer gives each key type its own label; the ordinary one would write both
    // as PKCS#8 under `PRIVATE KEY`.
    PEM_write_bio_PrivateKey_traditional(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    const std::string path = tmp.file(std::string(label) + ".pem");
    // The memory belongs to the BIO, so it is copied out before the BIO is freed.
    write_text(path, std::string(p, static_cast<std::size_t>(n)));
    BIO_free(b);
    auto got = h::read_private_key(path);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->label, label);
  }

  const std::string missing = tmp.file("missing.pem");
  auto none = h::read_private_key(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "read tls key " + missing + ": No such file or directory");
  const std::string torn = tmp.file("torn.pem");
  // A section that begins and never ends must be an error, not be taken as a file without
  // certificates.
  write_text(torn, "-----BEGIN CERTIFICATE-----\nAAAA\n");
  auto bad = h::read_cert_chain(torn);
  ASSERT_FALSE(bad.has_value());
  // The rest of the text is the parser's own detail, so just the prefix is fixed.
  EXPECT_TRUE(bad.error().text.starts_with("parse cert chain PEM: ")) << bad.error().text;
}

TEST(HttpsConfig, DevPairNamesTheHostAndKeepsTheKeyPrivate) {
  TempDir tmp;
  // Both rounds mint into the same directory, and the file names depend on the key id and not on
  // the host. The second round therefore has to replace the first pair, and its key must still end
  // up readable by the owner alone.
  for (auto [host, ip] : {std::pair{"127.0.0.1", true}, std::pair{"localhost", false}}) {
    auto pair = h::mint_dev_self_signed_pair(tmp.file(""), "alice-abcdefghij", host);
    ASSERT_TRUE(pair.has_value()) << pair.error().display();
    EXPECT_EQ(pair->cert_path, tmp.file("dev-self-signed-alice-abcdefghij-cert.pem"));
    EXPECT_EQ(pair->key_path, tmp.file("dev-self-signed-alice-abcdefghij-key.pem"));
    struct stat st{};
    ASSERT_EQ(::stat(pair->key_path.c_str(), &st), 0);
    // The mask drops the file-type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto chain = h::read_cert_chain(pair->cert_path);
    ASSERT_TRUE(chain.has_value());
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets this copy.
    const unsigned char* p = (*chain)[0].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>((*chain)[0].size()));
    ASSERT_NE(x, nullptr);
    // A certificate for an address must not match the name localhost, nor the other way round; 1
    // is a match and 0 a mismatch.
    EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), ip ? 0 : 1);
    EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), ip ? 1 : 0);
    X509_free(x);
    // The development certificate passes the client-certificate rule under
    // its key id.
    auto name = h::parse_federation_client_cert((*chain)[0]);
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(name->name, "alice-abcdefghij");
  }
}

TEST(HttpsConfig, StartUpMintsTheDevPairInAPrivateDirectoryThatGoesWithIt) {
  auto keys = std::make_shared<FakeKeys>();
  // Both wildcard addresses are expected to give localhost, while a concrete address is used as it
  // is.
  for (auto [addr, host] : {std::pair{"0.0.0.0:8443", "localhost"}, std::pair{"[::]:8443", "localhost"},
                            std::pair{"127.0.0.1:8443", "127.0.0.1"}}) {
    auto params = h::HttpsInitParams::parse(addr, std::nullopt, std::nullopt, false, std::nullopt, true);
    ASSERT_TRUE(params && *params);
    EXPECT_EQ(h::dev_cert_host((*params)->listen_addr), host);
  }
  // Port 0 lets the system pick a free one, so the test does not collide with a running server.
  // The two stars unwrap the result and then the optional.
  auto params = **h::HttpsInitParams::parse("127.0.0.1:0", std::nullopt, std::nullopt, true, std::nullopt, true);
  auto started = h::assemble_https_transport(params, "alice-abcdefghij", keys);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(started->dev_cert_dir);
  // A copy of the path, because it is needed after the directory object is gone.
  const auto dir = started->dev_cert_dir->path();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir / "dev-self-signed-alice-abcdefghij-key.pem"));
  // Mutual TLS through the key source: the server starts and listens.
  auto sink = std::make_shared<InboundChannel>(1);
  // listen blocks until its sink closes, so it needs a thread of its own.
  std::thread t([&] { EXPECT_TRUE(started->transport->listen(sink).has_value()); });
  // Not an ASSERT: returning here would destroy a thread that has not been joined, which
  // terminates the process.
  EXPECT_TRUE(started->transport->wait_listening(std::chrono::seconds(30)).has_value());
  // Must precede the join, which would otherwise wait for a listen that has no reason to return.
  sink->close();
  t.join();
  // The server goes first, then the directory with the certificate files it was started from.
  started->transport.reset();
  started->dev_cert_dir.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(HttpsConfig, ClientConfigNeedsCertAndKeyTogetherAfterTheCaPool) {
  TempDir tmp;
  h::HttpsClientConfig only_cert;
  only_cert.client_cert = tmp.file("c.pem");
  auto r = h::HttpsTransport::create({}, only_cert, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "client_cert and client_key must be set together (got only one)");
  // The client key is still missing, so getting the CA error now shows that the pool is read
  // before the pair is checked.
  only_cert.ca_pool = tmp.file("absent-ca.pem");
  r = h::HttpsTransport::create({}, only_cert, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "read ca_pool " + tmp.file("absent-ca.pem") + ": No such file or directory");
}

TEST(HttpsClientCert, AcceptAndRefuseTable) {
  auto keys = std::make_shared<FakeKeys>();
  // One key under two names: the cases can then differ in the subject alone, with the key
  // comparison passing for either name.
  const Bytes seed(32, 0x44);
  keys->add("edge-a", ed_public(seed));
  keys->add("edge-mail", ed_public(seed));
  h::LookupPool pool(1, 8);
  h::FederationCnVerifier verifier(keys, std::nullopt, pool, std::chrono::milliseconds(2000));
  auto ed = ed25519_key(seed);
  // A valid Ed25519 key that is not registered, used under a registered name.
  auto other = ed25519_key(Bytes(32, 0x45));
  auto p256 = p256_key();

  struct Case {
    const char* name;
    Bytes der;
    std::string expected;  // the admitted name, or the refusal
    bool accepted;
  };
  // The expired certificate is accepted because what counts here is that its key matches the one
  // registered under its name, not its dates or issuer. Without a common name the emailAddress
  // serves as the name, while a subject with neither is refused. The P-256 case fails on its key
  // type, although its name is registered.
  const std::vector<Case> cases = {
      {"registered, self-signed and expired",
       make_cert(ed.get(), {{{"CN", "edge-a"}}, -7200, -3600}).der, "edge-a", true},
      {"ECDSA P-256", make_cert(p256.get(), {{{"CN", "edge-a"}}}).der,
       "federation cn parse: client cert SPKI algorithm 1.2.840.10045.2.1 is not Ed25519 (1.3.101.112)", false},
      {"emailAddress only", make_cert(ed.get(), {{{"emailAddress", "edge-mail"}}}).der, "edge-mail", true},
      {"two common names: the first counts",
       make_cert(ed.get(), {{{"CN", "edge-a"}, {"CN", "edge-mail"}}}).der, "edge-a", true},
      {"no name", make_cert(ed.get(), {{{"O", "orvim"}}}).der, "federation cn parse: no CN RDN in subject", false},
      {"unknown name", make_cert(ed.get(), {{{"CN", "edge-z"}}}).der,
       "client cert CN=edge-z not in federation_keys directory", false},
      {"registered name, other key", make_cert(other.get(), {{{"CN", "edge-a"}}}).der,
       "client cert CN=edge-a SPKI does not match federation_keys.pubkey_ed25519_base64", false},
      {"not DER", Bytes{0x30, 0x03, 0x02, 0x01}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifier.verify_client_certificate(c.der);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      // An empty expectation means that the text after the prefix comes from the X.509 parser and
      // is not compared.
      if (c.expected.empty()) {
        EXPECT_TRUE(r.error().starts_with("federation cn parse: x509 parse: ")) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.expected);
      }
    }
  }
  keys->fail_lookups = true;
  // The same certificate passed in the table, so the failing lookup is all that changed. The error
  // also shows that the earlier success is not reused.
  auto failed = verifier.verify_client_certificate(cases[0].der);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("directory error: ")) << failed.error();
  // None, because the verifier was built without a CA pool.
  EXPECT_EQ(verifier.debug_form(), "FederationCnVerifier { ca_pool_certs: None }");
}

// A key source that does not answer: the handshake thread waits only for
// the lookup deadline, and a full pool refuses at once.
TEST(HttpsClientCert, ALookupThatHangsIsRefusedAtTheDeadline) {
  struct Hanging final : VerifyKeySource {
    // Written by the test and read by the pool's thread, hence atomic.
    std::atomic<bool> release{false};
    Result<persist::verify::HybridOutcome, persist::verify::HybridVerifyError> verify_hybrid_via_directory(
        ByteSpan, std::string_view, std::string_view, std::optional<std::string_view>,
        const persist::verify::HybridPolicy&, std::optional<persist::verify::Duration>) override {
      return unexpected(persist::verify::HybridVerifyError{});
    }
    Result<std::vector<AccordHolder>, VerifyFailure> list_accord_holders() override { return std::vector<AccordHolder>{}; }
    // The one method that blocks. It polls the flag every 5 ms and then reports the key as
    // unknown, so a lookup that finishes late still admits nobody.
    Result<std::optional<std::array<std::uint8_t, 32>>, VerifyFailure> lookup_public_key(std::string_view) override {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::optional<std::array<std::uint8_t, 32>>();
    }
    Result<void, VerifyFailure> check_key_usable(std::string_view, UtcTime) override { return {}; }
  };
  auto keys = std::make_shared<Hanging>();
  h::LookupPool pool(1, 1);
  h::FederationCnVerifier verifier(keys, std::nullopt, pool, std::chrono::milliseconds(200));
  auto ed = ed25519_key(Bytes(32, 0x44));
  const Bytes der = make_cert(ed.get(), {{{"CN", "edge-a"}}}).der;
  const auto start = std::chrono::steady_clock::now();
  // Comes back at its 200 ms deadline, while its lookup goes on occupying the pool's thread.
  auto first = verifier.verify_client_certificate(der);
  // The pool's one thread and one queue slot are taken: refused at once.
  auto second = verifier.verify_client_certificate(der);
  auto third = verifier.verify_client_certificate(der);
  const auto took = std::chrono::steady_clock::now() - start;
  // Set after the time is taken and before the first ASSERT, because an early return would leave
  // the lookup looping for ever.
  keys->release = true;
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "directory error: lookup did not answer in time");
  EXPECT_FALSE(second.has_value());
  EXPECT_FALSE(third.has_value());
  // The lookup never answers until released below: any finite time shows the
  // deadline ended the wait. 5 s leaves a loaded host's late timer room.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The connection and memory limits an operator sets through the
// environment: values taken, malformed ones refused by name, nothing
// changed on a refusal.
TEST(HttpsConfig, LimitsFromTheEnvironment) {
  const char* names[] = {"ORVIM_HTTPS_MAX_CONNECTIONS", "ORVIM_HTTPS_MAX_CONNECTIONS_PER_ADDRESS",
                         "ORVIM_HTTPS_NEW_ADDRESS_RESERVE", "ORVIM_HTTPS_BODY_MEMORY_BYTES",
                         "ORVIM_HTTPS_BODY_MEMORY_SHARE_BYTES"};
  // Variables belong to the whole process, so values from the previous case, or from the shell
  // that started the tests, would otherwise mix into the next one.
  auto clear = [&] {
    for (const char* n : names) ::unsetenv(n);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string error;  // empty: accepted
  } cases[] = {
      {"nothing set", {}, ""},
      {"all set",
       {{names[0], "100"}, {names[1], "5"}, {names[2], "0"}, {names[3], "1048576"}, {names[4], "262144"}},
       ""},
      {"sizes with units", {{names[3], "64MiB"}, {names[4], "1.5 MB"}}, ""},
      {"zero connections", {{names[0], "0"}}, "ORVIM_HTTPS_MAX_CONNECTIONS: \"0\" is not a positive whole number"},
      {"unknown unit", {{names[3], "64M"}},
       "ORVIM_HTTPS_BODY_MEMORY_BYTES: invalid byte size \"64M\": unknown unit \"m\""},
      {"zero share", {{names[4], "0"}},
       "ORVIM_HTTPS_BODY_MEMORY_SHARE_BYTES: \"0\" is zero bytes; a size above zero is needed"},
      {"negative reserve", {{names[2], "-1"}}, "ORVIM_HTTPS_NEW_ADDRESS_RESERVE: \"-1\" is not a whole number"},
      {"reserve as large as the limit", {{names[0], "10"}, {names[2], "10"}},
       "ORVIM_HTTPS_NEW_ADDRESS_RESERVE: must stay below the connection limit (10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    // The 1 makes setenv replace an existing value.
    for (const auto& [n, v] : c.env) ::setenv(n, v, 1);
    h::HttpLimits limits;
    const h::HttpLimits before = limits;
    auto r = h::limits_from_environment(limits);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      // Matters most where the reserve equals the limit: the connection limit of 10 is valid by
      // itself, so seeing it unchanged shows that nothing is stored until all the checks have
      // passed.
      EXPECT_EQ(limits.max_connections, before.max_connections);
      EXPECT_EQ(limits.new_address_reserve, before.new_address_reserve);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    // The expectations are picked by case. `sizes with units` is recognised by its name, so
    // renaming it in the table would send it to the last branch and its different numbers.
    if (c.env.empty()) {
      EXPECT_EQ(limits.max_connections, 512u);
      EXPECT_EQ(limits.body_memory_budget, 64u << 20);
      // A quarter of the budget for one address or one key.
      EXPECT_EQ(h::body_share(limits), 16u << 20);
    } else if (std::string_view(c.name) == "sizes with units") {
      EXPECT_EQ(limits.body_memory_budget, 64u << 20);
      // MB is decimal, so 1.5 MB is 1500000 bytes, while 64MiB is 67108864. A share that is set
      // replaces the default quarter, which would be 16777216 here.
      EXPECT_EQ(h::body_share(limits), 1500000u);
    } else {
      EXPECT_EQ(limits.max_connections, 100u);
      EXPECT_EQ(limits.max_connections_per_address, 5u);
      // A reserve of zero is allowed, whereas zero connections or a zero share is refused.
      EXPECT_EQ(limits.new_address_reserve, 0u);
      EXPECT_EQ(limits.body_memory_budget, 1048576u);
      EXPECT_EQ(h::body_share(limits), 262144u);
    }
  }
  // Leaves the environment without these variables for tests that run later in the same process.
  clear();
}

}  // namespace
}  // namespace orvim::edge::testing
