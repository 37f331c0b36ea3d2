// The edge module's own environment variables and the values each accepts.
//
//   variable                              accepted                       unset
//   ORVIM_EDGE_LOG                        off error warn info debug trace  off
//   ORVIM_EDGE_FAULT_DROP_RECEIPTS        digits, at most 1000000          0
//
// (ORVIM_EDGE_RUN_ASYNC_STALL_WARN_MS is the bridge's, read at every call:
// run_async.hpp. A bad value there means the default, 5000, by contract.)
//
// A value outside that is refused rather than read as the default: someone
// who set a variable meant it, and an edge that quietly runs without the
// logging or fault injection asked for hides the typo until
// it matters. Each refusal reads
//   <VARIABLE>="<value as given>": <what is wrong>; expected <what is accepted>
// with the value quoted as messages quote texts (bytes that are not UTF-8
// shown as \xNN). The variables are read when asked, never cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace orvim::py::edge_mod {

inline constexpr std::string_view kLogEnv = "ORVIM_EDGE_LOG";
inline constexpr std::string_view kFaultDropReceiptsEnv = "ORVIM_EDGE_FAULT_DROP_RECEIPTS";
inline constexpr std::uint64_t kMaxFaultDropReceipts = 1000000;

// ORVIM_EDGE_LOG: the level of the events to print, none for off (also when
// unset), or the refusal.
Result<std::optional<log::Level>, std::string> log_level_from_env();

// ORVIM_EDGE_FAULT_DROP_RECEIPTS: how many of its first durable receipts
// the edge drops (0 when unset), or the refusal.
Result<std::uint64_t, std::string> fault_drop_receipts_from_env();

// The refusal text for `value` of `name`.
std::string env_refusal(std::string_view name, std::string_view value, std::string_view problem,
                        std::string_view expected);

}  // namespace orvim::py::edge_mod
