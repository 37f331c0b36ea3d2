// Fountain content held by publishers, and its eviction, on Postgres: the
// fountain store's own bodies over this back end, as the SQLite directory
// does over its connection, so both directories keep symbols by (content
// id, corpus kind) and evict them in the store's retention order. The
// store's backend error is carried whole inside the directory's; the
// store's directory handle serves admission only, which none of these
// reaches, so it is left empty.
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/fountain.hpp"

namespace orvim::persist::store::postgres {

namespace {

using federation::FederationError;

template <class T>
using DirResult = federation::DirResult<T>;

// The store's tier codes are the enumeration's order.
static_assert(static_cast<int>(federation::FountainTier::Full) == 0 &&
              static_cast<int>(federation::FountainTier::T5) == 4);

// The store error's whole display ("backend: {operation}: {cause}") goes
// inside the directory's own backend error, so the directory reads
// "backend: backend: ..." like every other store failure it passes on (the
// pool checkout included) and a store error stays told apart from a
// directory statement's.
FederationError fountain_failure(const stream::FountainStoreError& e) { return FederationError::backend(e.message()); }

}  // namespace

DirResult<std::vector<federation::FountainHeldMeta>> PostgresDirectory::list_held_fountain_content(
    std::string_view publisher_key_id) {
  auto r = PostgresFountainStore(backend_, nullptr).list_held_fountain_content(std::string(publisher_key_id));
  if (!r) return unexpected(fountain_failure(r.error()));
  return std::move(*r);
}

DirResult<std::uint64_t> PostgresDirectory::evict_fountain_content_to_tier(std::string_view content_id,
                                                                           std::string_view corpus_kind,
                                                                           federation::FountainTier tier) {
  auto r = PostgresFountainStore(backend_, nullptr)
               .evict_to_tier(std::string(content_id), std::string(corpus_kind), static_cast<std::uint8_t>(tier));
  if (!r) return unexpected(fountain_failure(r.error()));
  return *r;
}

DirResult<std::uint64_t> PostgresDirectory::evict_fountain_content_hard_delete(std::string_view content_id,
                                                                               std::string_view corpus_kind) {
  auto r = PostgresFountainStore(backend_, nullptr).hard_delete(std::string(content_id), std::string(corpus_kind));
  if (!r) return unexpected(fountain_failure(r.error()));
  return *r;
}

}  // namespace orvim::persist::store::postgres
