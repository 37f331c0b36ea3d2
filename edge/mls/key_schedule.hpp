// Group context, epoch key schedule and exporter (RFC 9420 section 8).
//
//   init_secret[n-1] --Extract(ikm=commit_secret)--> ExpandWithLabel("joiner", GroupContext[n])
//     = joiner_secret --Extract(ikm=psk_secret)--> member prk
//         member prk --DeriveSecret("welcome")--> welcome_secret
//         member prk --ExpandWithLabel("epoch", GroupContext[n])--> epoch_secret
//   epoch_secret --DeriveSecret(label)--> the epoch's secrets, and "init" gives init_secret[n].
// The epoch secret itself is wiped as soon as its children exist.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "edge/mls/error.hpp"
#include "edge/mls/suite.hpp"

namespace orvim::mls {

struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  friend bool operator==(const Extension&, const Extension&) = default;
};
void write_extensions(ByteWriter& w, const std::vector<Extension>& exts);
// read_extensions: false on malformed input or a repeated extension type.
bool read_extensions(ByteReader& r, std::vector<Extension>& out);

inline constexpr std::uint16_t kProtocolVersionMls10 = 1;

struct GroupContext {
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = 0;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;

  void write(ByteWriter& w) const;
  Bytes encode() const;
  static bool read(ByteReader& r, GroupContext& out);
};

struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;  // of the next epoch
};

// joiner_secret_from: the joiner secret of the epoch `group_context` describes.
Result<SecretBytes, MlsError> joiner_secret_from(const CipherSuite& cs, ByteSpan prev_init_secret,
                                                 ByteSpan commit_secret, ByteSpan group_context);
// epoch_secrets_from_joiner: all secrets of the epoch, given its joiner secret
// (an all-zero psk_secret of length Nh when no PSK is used).
Result<EpochSecrets, MlsError> epoch_secrets_from_joiner(const CipherSuite& cs, ByteSpan joiner_secret,
                                                         ByteSpan psk_secret, ByteSpan group_context);
// welcome_key_nonce: the AEAD key and nonce that protect GroupInfo in a Welcome.
Result<std::pair<SecretBytes, SecretBytes>, MlsError> welcome_key_nonce(const CipherSuite& cs,
                                                                        ByteSpan welcome_secret);
// mls_export: MLS-Exporter(label, context, length).
Result<SecretBytes, MlsError> mls_export(const CipherSuite& cs, ByteSpan exporter_secret, ByteSpan label,
                                         ByteSpan context, std::size_t length);

// Transcript hashes (section 8.2):
//   confirmed[n] = Hash(interim[n-1] || wire_format || FramedContent || signature<V>)
//   interim[n]   = Hash(confirmed[n] || confirmation_tag<V>)
//   confirmation_tag = MAC(confirmation_key, confirmed[n])
Bytes confirmation_tag(const CipherSuite& cs, ByteSpan confirmation_key, ByteSpan confirmed);
Bytes confirmed_transcript_hash(const CipherSuite& cs, ByteSpan interim_before, ByteSpan confirmed_input);
Bytes interim_transcript_hash(const CipherSuite& cs, ByteSpan confirmed, ByteSpan tag);

}  // namespace orvim::mls
