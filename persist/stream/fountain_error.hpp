// The fountain store's error value. Each error has a variant, a stable kind
// code (what the host sees) and a detail; the full text is the variant's
// prefix followed by the detail:
//
//   variant          kind code(s)                       full text
//   Schema           schema_*                           "schema: {}"
//   NotImplemented   store_not_implemented              "not implemented: {}"
//   Backend          store_backend                      "backend: {}"
//   Admit            fountain_admit_*                   "fountain admission rejected: {}"
//   Integrity        fountain_integrity                 "fountain integrity: {}"
//   AggregationMeta  aggregation_meta_*                 "aggregation meta rejected: {}"
//   Migration        store_migration                    "migration: {}"
#pragma once

#include <string>
#include <string_view>

namespace orvim::persist::stream {

enum class FountainErrorVariant : std::uint8_t {
  Schema,
  NotImplemented,
  Backend,
  Admit,
  Integrity,
  AggregationMeta,
  Migration,
};

struct FountainStoreError {
  FountainErrorVariant variant = FountainErrorVariant::Backend;
  std::string kind;    // the kind code
  std::string detail;  // the variant's detail text

  std::string_view code() const { return kind; }
  std::string message() const;

  static FountainStoreError backend(std::string detail) {
    return {FountainErrorVariant::Backend, "store_backend", std::move(detail)};
  }
  static FountainStoreError admit(std::string code, std::string detail) {
    return {FountainErrorVariant::Admit, std::move(code), std::move(detail)};
  }
  static FountainStoreError integrity(std::string detail) {
    return {FountainErrorVariant::Integrity, "fountain_integrity", std::move(detail)};
  }
  friend bool operator==(const FountainStoreError&, const FountainStoreError&) = default;
};

}  // namespace orvim::persist::stream
