// What a blob read does when it cannot write its access record.
//
// Every read of a blob row also counts an access (`access_count`,
// `last_accessed_at`; the eviction sweeper ranks rows by them), and a read of
// a scope symbol stamps `last_accessed_at`. That write is the part of a read
// that a full disk, a read-only database or a write lock held by another
// process can refuse. A read never fails for it: the answer was already read,
// and losing one access record only makes the row look a little less popular.
// Both back ends drop the record, answer the read, and report here:
//
//   1. The first dropped record of a run logs one warning (target
//      "orvim_persist::federation::blobs", fields `operation` and `error`);
//      later ones stay quiet, so a read-heavy node on a full disk does not
//      fill what is left of it with log lines.
//   2. The next record that is written again ends the run with one info
//      event, and a later failure warns anew.
//
// Thread-safe; the state is process-wide because the condition (the disk)
// is too.
#pragma once

#include <string_view>

namespace orvim::persist::blob {

// note_access_record_dropped: the read `operation` ("get_blob", ...) answered
// without its access record because writing it failed with `error`.
void note_access_record_dropped(std::string_view operation, std::string_view error);

// note_access_record_written: an access record was written again.
void note_access_record_written();

}  // namespace orvim::persist::blob
