/*
 * Renders a fountain store error as text by putting its variant's fixed prefix before the detail;
 * the kind code is left out.
 */
#include "persist/stream/fountain_error.hpp"

namespace orvim::persist::stream {

std::string FountainStoreError::message() const {
  // Stays empty for a value outside the enumerators, so the text is then the detail alone.
  std::string_view prefix;
  switch (variant) {
    case FountainErrorVariant::Schema: prefix = "schema: "; break;
    case FountainErrorVariant::NotImplemented: prefix = "not implemented: "; break;
    case FountainErrorVariant::Backend: prefix = "backend: "; break;
    case FountainErrorVariant::Admit: prefix = "fountain admission rejected: "; break;
    case FountainErrorVariant::Integrity: prefix = "fountain integrity: "; break;
    case FountainErrorVariant::AggregationMeta: prefix = "aggregation meta rejected: "; break;
    case FountainErrorVariant::Migration: prefix = "migration: "; break;
  }
  return std::string(prefix) + detail;
}

}  // namespace orvim::persist::stream
