// Anchor source of liborvim.so: the library's content comes from the whole
// component archives it links; this file gives the target a source and runs
// the one thing that must happen when the library is loaded.
#include <openssl/crypto.h>

extern "C" int orvim_core_abi_version() { return 1; }

namespace {

// OpenSSL frees its tables from an exit handler by default. The engine's
// runtime workers (and libpq's connections under them) may still be using
// OpenSSL while a host process exits without closing its engine, and would
// then read freed memory. Asking OpenSSL not to register that handler, before
// anything else initialises it, leaves its tables to the process's end.
const bool kOpensslKeptUntilExit = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return true;
}();

}  // namespace
