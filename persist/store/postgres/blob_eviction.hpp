// The rows the blob cache's eviction pass reads and deletes, on Postgres
// (persist/blob/eviction.hpp): usage, the coldest candidates and the
// take step (the local key's live holdings of a blob, filtered in SQL, then
// the delete), each on a session of its own from the pool.
#pragma once

#include <memory>

#include "persist/blob/eviction.hpp"

namespace orvim::persist::store::postgres {

class PostgresBackend;

std::unique_ptr<blob::CacheRows> postgres_cache_rows(std::shared_ptr<PostgresBackend> backend);

}  // namespace orvim::persist::store::postgres
