// rns_crypto_kat: prints what the real token cipher, identity encryption and
// link handshake produce for inputs given on the command line, so that a
// test in another language can compare them with bytes it computes itself
// from the byte layouts (tests/python/test_rns_crypto_kat.py does, with an
// independent crypto library). Every random draw comes from bytes the caller
// gives, in the order the code draws them, so the output is fixed.
//
// Arguments and outputs are lower-case hex; each output line is
// "<name> <value>". Usage:
//
//   token-encrypt <key 64> <iv 16> <plaintext>
//       token
//   token-decrypt <key 64> <token>
//       plaintext | error <kind>
//   identity-encrypt <recipient public blob 64> <random 48> <plaintext> [<ratchet public 32>]
//       ciphertext                 (random: ephemeral X25519 secret, then IV)
//   identity-decrypt <recipient private blob 64> <ciphertext> <allow identity key 0|1> [<ratchet secret 32>...]
//       plaintext, ratchet_id (or "none") | error <kind>
//   link <destination hash 16> <destination private blob 64> <initiator random 96>
//        <responder random 80> <rtt seconds> <payload> <token for the initiator>
//       request, link_id, proof, responder_key, initiator_key, rtt, rtt_seen,
//       data, close, closed, peer_plaintext
//       (initiator random: X25519 secret, Ed25519 seed, RTT IV, data IV;
//        responder random: X25519 secret, Ed25519 seed, close IV)
//
// Exit status: 0 on success (an "error" line included), 2 on bad usage, 3
// when a step that must succeed fails or the random bytes run out.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/link/link.hpp"

using namespace orvim;
using namespace orvim::reticulum;

namespace {

[[noreturn]] void fail(int code, const std::string& why) {
  std::fprintf(stderr, "rns_crypto_kat: %s\n", why.c_str());
  std::exit(code);
}

Bytes arg_hex(const char* text, std::size_t want = 0) {
  auto b = hex_decode(text);
  if (!b) fail(2, std::string("not hex: ") + text);
  if (want && b->size() != want) fail(2, "expected " + std::to_string(want) + " bytes: " + text);
  return std::move(*b);
}

void out(std::string_view name, ByteSpan value) {
  std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(), hex_encode(value).c_str());
}
void out_text(std::string_view name, std::string_view value) {
  std::printf("%.*s %.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()), value.data());
}

// Serves the caller's bytes in order; running out is a usage fault, never
// silently weak randomness.
class GivenRandom final : public RandomSource {
 public:
  explicit GivenRandom(Bytes b) : bytes_(std::move(b)) {}
  void fill(std::span<std::uint8_t> dst) override {
    if (bytes_.size() - pos_ < dst.size()) fail(3, "random bytes ran out");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), dst.size(), dst.begin());
    pos_ += dst.size();
  }
  bool used_up() const { return pos_ == bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

Identity identity_from_private(const char* hex) {
  const Bytes blob = arg_hex(hex, 64);
  auto id = Identity::from_private_key_bytes(blob);
  if (!id) fail(3, "private key blob refused");
  return std::move(*id);
}

int token_encrypt_cmd(char** a) {
  auto t = token_encrypt_vec(arg_hex(a[0], 64), arg_hex(a[1], 16), arg_hex(a[2]));
  if (!t) fail(3, "token_encrypt failed");
  out("token", *t);
  return 0;
}

int token_decrypt_cmd(char** a) {
  auto p = token_decrypt(arg_hex(a[0], 64), arg_hex(a[1]));
  if (!p) {
    out_text("error", kind_code(p.error()));
  } else {
    out("plaintext", *p);
  }
  return 0;
}

int identity_encrypt_cmd(int n, char** a) {
  auto id = Identity::from_public_key_bytes(arg_hex(a[0], 64));
  if (!id) fail(3, "public key blob refused");
  GivenRandom rng(arg_hex(a[1], 48));
  std::optional<Bytes> ratchet;
  if (n > 3) ratchet = arg_hex(a[3], 32);
  auto c = ratchet ? id->encrypt(arg_hex(a[2]), rng, ByteSpan(*ratchet)) : id->encrypt(arg_hex(a[2]), rng);
  if (!c) fail(3, "encrypt failed");
  if (!rng.used_up()) fail(3, "encrypt drew fewer random bytes than given");
  out("ciphertext", *c);
  return 0;
}

int identity_decrypt_cmd(int n, char** a) {
  const Identity id = identity_from_private(a[0]);
  const std::string_view allow = a[2];
  if (allow != "0" && allow != "1") fail(2, "allow identity key must be 0 or 1");
  std::vector<RatchetEntry> ratchets;
  for (int i = 3; i < n; ++i) ratchets.push_back(RatchetEntry::from_private(arg_hex(a[i], 32), 0));
  auto r = id.decrypt(arg_hex(a[1]), ratchets, allow == "1");
  if (!r) {
    out_text("error", kind_code(r.error()));
    return 0;
  }
  out("plaintext", r->plaintext);
  if (r->ratchet_id) {
    out("ratchet_id", *r->ratchet_id);
  } else {
    out_text("ratchet_id", "none");
  }
  return 0;
}

int link_cmd(char** a) {
  const Bytes dest_bytes = arg_hex(a[0], 16);
  Hash16 dh{};
  std::copy(dest_bytes.begin(), dest_bytes.end(), dh.begin());
  const DestinationHash dest(dh);
  const Identity dest_id = identity_from_private(a[1]);
  GivenRandom irng(arg_hex(a[2], 96));
  GivenRandom rrng(arg_hex(a[3], 80));
  char* end = nullptr;
  const double rtt = std::strtod(a[4], &end);
  if (end == a[4] || *end != '\0') fail(2, "rtt seconds must be a number");
  const Bytes payload = arg_hex(a[5]);
  const Bytes peer_token = arg_hex(a[6]);

  Link init = Link::new_initiator(dest, irng);
  if (!init.set_destination_keys(dest_id.ed25519_public())) fail(3, "destination key refused");
  const Bytes request = init.build_link_request(std::nullopt, 0, std::nullopt);
  out("request", request);
  out("link_id", init.link_id.bytes);

  // The responder takes the request data as the node does: after the
  // 19-byte header of a header-type-1 packet.
  if (request.size() < 19) fail(3, "request too short");
  auto resp = Link::from_request(ByteSpan(request).subspan(19), init.link_id, dest, rrng, false, 0);
  if (!resp) fail(3, "from_request: " + resp.error().message());
  auto proof = resp->build_proof_packet(dest_id, resp->mtu, 1);
  if (!proof) fail(3, "build_proof_packet: " + proof.error().message());
  out("proof", *proof);
  if (!resp->derived_key) fail(3, "responder has no key");
  out("responder_key", resp->derived_key->view());

  if (proof->size() < 19) fail(3, "proof too short");
  if (auto v = init.validate_proof(ByteSpan(*proof).subspan(19)); !v) fail(3, "validate_proof: " + v.error().message());
  if (!init.derived_key) fail(3, "initiator has no key");
  out("initiator_key", init.derived_key->view());

  auto rtt_pkt = init.build_rtt_packet(irng, rtt);
  if (!rtt_pkt) fail(3, "build_rtt_packet");
  out("rtt", *rtt_pkt);
  auto seen = resp->process_rtt_packet(ByteSpan(*rtt_pkt).subspan(19));
  if (!seen) fail(3, "process_rtt_packet: " + seen.error().message());
  std::printf("rtt_seen %.17g\n", *seen);

  auto data = init.build_data_packet(payload, 0x00, irng);
  if (!data) fail(3, "build_data_packet");
  out("data", *data);
  auto close = resp->build_close_packet(rrng);
  if (!close) fail(3, "build_close_packet");
  out("close", *close);
  if (!irng.used_up() || !rrng.used_up()) fail(3, "the handshake drew fewer random bytes than given");
  out_text("closed", init.process_close_packet(ByteSpan(*close).subspan(19)) ? "yes" : "no");

  auto peer = init.decrypt(peer_token);
  if (!peer) {
    out_text("peer_error", peer.error().code());
  } else {
    out("peer_plaintext", *peer);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail(2, "usage: rns_crypto_kat <command> <hex arguments...> (see the source's first comment)");
  const std::string_view cmd = argv[1];
  const int n = argc - 2;
  char** a = argv + 2;
  if (cmd == "token-encrypt" && n == 3) return token_encrypt_cmd(a);
  if (cmd == "token-decrypt" && n == 2) return token_decrypt_cmd(a);
  if (cmd == "identity-encrypt" && (n == 3 || n == 4)) return identity_encrypt_cmd(n, a);
  if (cmd == "identity-decrypt" && n >= 3) return identity_decrypt_cmd(n, a);
  if (cmd == "link" && n == 7) return link_cmd(a);
  fail(2, "unknown command or wrong number of arguments: " + std::string(cmd));
}
