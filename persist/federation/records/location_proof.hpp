// The location-proof record (a subject key tied to a geographic cell for a
// period) and its signed wrapper.
//
// LocationProof, 8 fields; the array form must hold all eight:
//   #  key                    kind                 if absent
//   0  subject_key_id         string               required
//   1  cell_id                string               required
//   2  cell_resolution        u8                   required
//   3  asserted_at            timestamp            required
//   4  valid_until            optional timestamp   none
//   5  attestation_evidence   optional byte list   none (an array of 0-255; text refused)
//   6  withdrawn_at           optional timestamp   none
//   7  persist_row_hash       string               required
//
// SignedLocationProof: one required key `location_proof`.
// Written form: this order, absent members left out, bytes as an integer
// array. Row hash: that object without `persist_row_hash`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

struct LocationProof {
  std::string subject_key_id;
  std::string cell_id;
  std::uint8_t cell_resolution = 0;
  UtcTime asserted_at;
  std::optional<UtcTime> valid_until;
  std::optional<Bytes> attestation_evidence;
  std::optional<UtcTime> withdrawn_at;
  std::string persist_row_hash;

  static Result<LocationProof, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const LocationProof&, const LocationProof&) = default;
};

struct SignedLocationProof {
  LocationProof location_proof;

  static Result<SignedLocationProof, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedLocationProof&, const SignedLocationProof&) = default;
};

}  // namespace orvim::persist::federation
