// Envelope checks against JSON Schemas, and the schema resolver's errors.
//
// The validator (valijson) reads documents through an adapter; the envelope
// and the schema are handed over as their compact text, parsed into the
// nlohmann value the adapter reads. Validator exceptions (a schema that does
// not compile) end here and become a violation text.
#include <exception>

// Validator failures must come back as exceptions we catch, not an abort.
#define VALIJSON_USE_EXCEPTIONS 1

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "persist/federation/admission.hpp"

namespace orvim::persist::federation {

std::optional<std::vector<std::string>> envelope_schema_violations(const json::Value& schema,
                                                                   const json::Value& envelope) {
  nlohmann::json schema_doc;
  nlohmann::json envelope_doc;
  try {
    schema_doc = nlohmann::json::parse(json::to_compact_string(schema));
    envelope_doc = nlohmann::json::parse(json::to_compact_string(envelope));
  } catch (const std::exception& e) {
    return std::vector<std::string>{std::string("schema compile error: ") + e.what()};
  }
  valijson::Schema compiled;
  try {
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_doc);
    parser.populateSchema(schema_adapter, compiled);
  } catch (const std::exception& e) {
    return std::vector<std::string>{std::string("schema compile error: ") + e.what()};
  }
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(envelope_doc);
  bool ok = false;
  try {
    ok = validator.validate(compiled, target, &results);
  } catch (const std::exception& e) {
    return std::vector<std::string>{std::string("schema compile error: ") + e.what()};
  }
  if (ok) return std::nullopt;
  std::vector<std::string> out;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) out.push_back(error.description);
  if (out.empty()) out.push_back("envelope does not conform to its schema");
  return out;
}

std::string_view SchemaResolverError::code() const {
  switch (kind) {
    case Kind::BlobMissing: return "schema_resolver_blob_missing";
    case Kind::NotJson: return "schema_resolver_not_json";
    case Kind::Backend: return "schema_resolver_backend";
  }
  return "schema_resolver_backend";
}

namespace {
// The axis comes from a peer's envelope and may hold anything, the
// characters of the surrounding text included, so it is shown quoted and
// escaped; the digest is hex and is shown as it is.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_debug_quoted(text, out);
  return out;
}
}  // namespace

SchemaResolverError SchemaResolverError::blob_missing(std::string_view axis, std::string_view sha256) {
  return {Kind::BlobMissing,
          "axis schema not found in blob storage (axis=" + quoted(axis) + ", sha256=" + std::string(sha256) + ")"};
}

SchemaResolverError SchemaResolverError::not_json(std::string_view axis, std::string_view sha256,
                                                  std::string_view detail) {
  return {Kind::NotJson, "axis schema bytes are not valid JSON (axis=" + quoted(axis) + ", sha256=" +
                             std::string(sha256) + "): " + std::string(detail)};
}

SchemaResolverError SchemaResolverError::backend(std::string_view detail) {
  return {Kind::Backend, "backend: " + std::string(detail)};
}

DirResult<void> validate_trust_grant(const TrustGrant& g) {
  if (g.key.empty()) return unexpected(FederationError::invalid_argument("grant.key must be non-empty"));
  if (g.trusted_by.empty()) return unexpected(FederationError::invalid_argument("grant.trusted_by must be non-empty"));
  if (g.trusted_by == g.key) {
    return unexpected(FederationError::invalid_argument(
        "grant.trusted_by must differ from grant.key (no self-trust); got " + g.key));
  }
  if (g.trust_relationship == TrustRelationship::Registry && (!g.trust_domains || g.trust_domains->empty())) {
    return unexpected(
        FederationError::invalid_argument("Registry-relationship grants require a non-empty trust_domains list"));
  }
  if (g.trust_relationship == TrustRelationship::Direct && g.trust_domains) {
    return unexpected(FederationError::invalid_argument("Direct-relationship grants must have trust_domains=None"));
  }
  return {};
}

}  // namespace orvim::persist::federation
