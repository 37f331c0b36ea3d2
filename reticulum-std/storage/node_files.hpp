// Node files in the storage directory: the transport identity and the
// clock floor. The directory is created 0700 and every file is written
// 0600 through an fsync'ed temporary file renamed over the final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "reticulum-core/crypto/identity.hpp"

namespace orvim::reticulum::std_ {

inline constexpr const char* kTransportIdentityFile = "transport_identity";
inline constexpr const char* kClockFloorFile = "clock_floor";

// Creates `dir` (and missing parents) with mode 0700; an existing directory
// is narrowed to 0700 when it is wider. Listing a storage directory already
// shows which destinations this node keeps ratchets for.
Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir);
// Loads the 64-byte private identity, or creates and stores a new one. A
// file of another size is reported ("transport_identity has wrong size: {}
// (expected {})") and replaced by a new identity. Errors: "failed to load
// identity: {}" (the file exists but cannot be read; it stays unchanged),
// "failed to save identity: {}".
Result<Identity, std::string> load_or_create_identity(const std::filesystem::path& dir);
// Writes `id` as the directory's transport identity (0600), replacing any.
Result<void, std::string> save_identity(const std::filesystem::path& dir, const Identity& id);
// The last node time a previous run recorded (0 when none).
std::uint64_t read_clock_floor(const std::filesystem::path& dir);
Result<void, std::string> write_clock_floor(const std::filesystem::path& dir, std::uint64_t ms);

}  // namespace orvim::reticulum::std_
