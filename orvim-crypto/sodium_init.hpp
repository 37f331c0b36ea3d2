// libsodium must be initialised once per process before use; it picks its
// fastest code for the CPU then. Internal to orvim-crypto.
#pragma once

namespace orvim::crypto::detail {

// Initialises libsodium on the first call (thread-safe, cheap afterwards).
// Aborts if the library cannot start, as with any other resource failure of
// the primitives: no operation could run correctly without it.
void ensure_sodium() noexcept;

}  // namespace orvim::crypto::detail
