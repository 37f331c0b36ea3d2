// PrivateMessage protection (RFC 9420 section 6.3): content encrypted under
// the sender's ratchet key, the sender's leaf index and generation encrypted
// under a key drawn from the content ciphertext. A fresh 4-byte reuse guard
// is XORed into the nonce, so a ratchet key reused after a state rollback
// still gets a fresh nonce.
#pragma once

#include "edge/mls/messages.hpp"
#include "edge/mls/secret_tree.hpp"
#include "edge/mls/suite.hpp"

namespace orvim::mls {

struct EpochKeys {
  const CipherSuite& cs;
  SecretTree& secret_tree;
  ByteSpan sender_data_secret;
};

// encrypt_private: `ac` signed already; `leaf` is the sender's leaf index.
Result<PrivateMessage, MlsError> encrypt_private(EpochKeys keys, const AuthenticatedContent& ac, std::uint32_t leaf);
// decrypt_private: the authenticated content with its sender filled in; the
// signature is not checked here. group_id and epoch are taken from the message.
Result<AuthenticatedContent, MlsError> decrypt_private(EpochKeys keys, const PrivateMessage& msg);

}  // namespace orvim::mls
