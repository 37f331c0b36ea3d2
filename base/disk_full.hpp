// How errors caused by a full disk name their cause.
//
// Whichever layer meets a full disk, its error text carries the same words,
// `kDiskFullCause`: SQLite's own text for SQLITE_FULL, which the SQLite and
// Postgres wrappers also add when the system refused a write for lack of
// space (an I/O error caused by ENOSPC, SQLSTATE 53100). Boundaries that
// shorten an error to its kind code (the Python module's exceptions) keep
// these words, so an operator sees why a call failed without reading the log.
#pragma once

#include <string_view>

namespace orvim {

inline constexpr std::string_view kDiskFullCause = "database or disk is full";

// names_disk_full: true when `text` gives a full disk as its cause: the words
// above, or the system's text for ENOSPC, which file writes report.
inline bool names_disk_full(std::string_view text) {
  return text.find(kDiskFullCause) != std::string_view::npos ||
         text.find("No space left on device") != std::string_view::npos;
}

}  // namespace orvim
