// Platform attestation records: where a signing key lives and what the
// platform says about it, in one of five kinds.
//
// These records arrive from outside (key registrations and location proofs
// carry them as evidence), so the readers below are the contract. A record
// reads from a JSON object (members in any order, unknown members skipped,
// a repeated key refused) or from a JSON array holding exactly one value per
// field in declaration order (optional fields as null). Byte strings are JSON
// arrays of integers 0-255; integers are plain decimal numbers.
//
// A `PlatformAttestation` is externally tagged: an object with exactly one
// member whose name is the kind ("Android", "Ios", "Tpm", "Software",
// "ExternalSecureElement") and whose value is the record.
//
// Failures are positionless JsonError values (code `data`) with the fixed
// texts "missing field `{}`", "duplicate field `{}`", "invalid length {},
// expected {}", "invalid type: {}, expected {}", "invalid value: {},
// expected {}", "unknown variant `{}`, expected {}" and "invalid number".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orvim::keyring {

using json::JsonError;

struct AndroidAttestation {
  std::vector<Bytes> key_attestation_chain;
  std::optional<std::string> play_integrity_token;
  bool strongbox_backed = false;
  static Result<AndroidAttestation, JsonError> from_json_value(const json::Value& v);
  friend bool operator==(const AndroidAttestation&, const AndroidAttestation&) = default;
};

struct IosAttestation {
  bool secure_enclave = false;
  std::optional<Bytes> app_attest;
  std::optional<Bytes> device_check_token;
  static Result<IosAttestation, JsonError> from_json_value(const json::Value& v);
  friend bool operator==(const IosAttestation&, const IosAttestation&) = default;
};

struct PcrValue {
  std::uint8_t index = 0;
  Bytes digest;
  static Result<PcrValue, JsonError> from_json_value(const json::Value& v);
  friend bool operator==(const PcrValue&, const PcrValue&) = default;
};

struct TpmQuoteData {
  Bytes quoted;
  Bytes signature;
  Bytes pcr_selection;
  Bytes qualifying_data;
  std::optional<std::vector<PcrValue>> pcr_values;  // absent and empty differ
  std::uint64_t timestamp = 0;
  static Result<TpmQuoteData, JsonError> from_json_value(const json::Value& v);
  friend bool operator==(const TpmQuoteData&, const TpmQuoteData&) = default;
};

struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
  std::optional<TpmQuoteData> quote;
  std::optional<Bytes> ek_cert;
  std::optional<Bytes> ak_public_key;
  static Result<TpmAttestation, JsonError> from_json_value(const json::Value& v);
  friend bool operator==(const TpmAttestation&, const TpmAttestation&) = default;
};

struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
  static Result<SoftwareAttestation, JsonError> from_json_value(const json::Value& v);
  friend bool operator==(const SoftwareAttestation&, const SoftwareAttestation&) = default;
};

struct ExternalSecureElementAttestation {
  std::string hardware_class;
  Bytes attestation_cert_der;
  std::vector<Bytes> attestation_chain_der;
  std::optional<std::string> firmware;
  std::optional<std::uint32_t> serial;
  bool fips_certified = false;
  bool touch_always = false;
  static Result<ExternalSecureElementAttestation, JsonError> from_json_value(const json::Value& v);
  friend bool operator==(const ExternalSecureElementAttestation&, const ExternalSecureElementAttestation&) = default;
};

struct PlatformAttestation {
  // Index order: Android, Ios, Tpm, Software, ExternalSecureElement.
  std::variant<AndroidAttestation, IosAttestation, TpmAttestation, SoftwareAttestation,
               ExternalSecureElementAttestation>
      value;

  static Result<PlatformAttestation, JsonError> from_json_value(const json::Value& v);
  // "Android", "Ios", "Tpm", "Software" or "ExternalSecureElement".
  std::string_view variant_name() const;
  friend bool operator==(const PlatformAttestation&, const PlatformAttestation&) = default;
};

}  // namespace orvim::keyring
