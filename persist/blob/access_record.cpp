// Logging of dropped blob access records; see access_record.hpp.
#include "persist/blob/access_record.hpp"

#include <atomic>

#include "base/log.hpp"

namespace orvim::persist::blob {
namespace {

constexpr std::string_view kTarget = "orvim_persist::federation::blobs";

// True from the first dropped record of a run until one is written again.
std::atomic<bool> g_dropping{false};

}  // namespace

void note_access_record_dropped(std::string_view operation, std::string_view error) {
  if (g_dropping.exchange(true, std::memory_order_relaxed)) return;
  ORVIM_LOG(Warn, kTarget, "blob access records are not being written; reads are answered without them",
            field("operation", operation), field("error", error));
}

void note_access_record_written() {
  // A plain load first: the common case (no run) costs no write to the flag.
  if (!g_dropping.load(std::memory_order_relaxed)) return;
  if (g_dropping.exchange(false, std::memory_order_relaxed))
    ORVIM_LOG(Info, kTarget, "blob access records are written again");
}

}  // namespace orvim::persist::blob
