/*
 * Turns the storage types into text for logs and answers where, if anywhere, a key has a file on
 * disk. The descriptor methods test the variant's alternatives one after another, and debug reuses
 * the to_string functions for the enum parts.
 */
#include "orvim-keyring/types.hpp"

#include "base/json.hpp"

namespace orvim::keyring {

// The switch has no default, so compilers that check enum switches can warn when an enumerator is
// missing. The return after it covers a value without an enumerator, such as the 0 in a
// default-built HardwareStorage.
std::string_view to_string(HardwareType t) {
  switch (t) {
    case HardwareType::AndroidKeystore: return "AndroidKeystore";
    case HardwareType::AndroidStrongbox: return "AndroidStrongbox";
    case HardwareType::IosSecureEnclave: return "IosSecureEnclave";
    case HardwareType::TpmDiscrete: return "TpmDiscrete";
    case HardwareType::TpmFirmware: return "TpmFirmware";
    case HardwareType::IntelSgx: return "IntelSgx";
    case HardwareType::SoftwareOnly: return "SoftwareOnly";
    case HardwareType::AwsCloudHsm: return "AwsCloudHsm";
    case HardwareType::AzureHsm: return "AzureHsm";
    case HardwareType::GcpCloudHsm: return "GcpCloudHsm";
    case HardwareType::YubiHsm: return "YubiHsm";
    case HardwareType::MacOsSecureEnclave: return "MacOsSecureEnclave";
    case HardwareType::ExternalSecureElement: return "ExternalSecureElement";
  }
  return "SoftwareOnly";
}

std::string_view to_string(OsKeyringScope s) {
  switch (s) {
    case OsKeyringScope::User: return "User";
    case OsKeyringScope::System: return "System";
    case OsKeyringScope::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::optional<std::filesystem::path> StorageDescriptor::disk_path() const {
  // blob_path is itself optional, so a hardware key may still yield no path; a software file
  // yields its path even if that path is empty.
  if (const auto* h = std::get_if<HardwareStorage>(&value)) return h->blob_path;
  if (const auto* f = std::get_if<SoftwareFileStorage>(&value)) return f->path;
  return std::nullopt;
}

std::string StorageDescriptor::debug() const {
  std::string out;
  // The view is used up within the call, so passing the temporary from path::string() is fine.
  auto quoted = [&](std::string_view s) { json::append_debug_quoted(s, out); };
  if (const auto* h = std::get_if<HardwareStorage>(&value)) {
    out += "Hardware { hardware_type: ";
    out += to_string(h->hardware_type);
    out += ", blob_path: ";
    if (h->blob_path) {
      out += "Some(";
      quoted(h->blob_path->string());
      out += ")";
    } else {
      out += "None";
    }
    out += " }";
  } else if (const auto* f = std::get_if<SoftwareFileStorage>(&value)) {
    out += "SoftwareFile { path: ";
    quoted(f->path.string());
    out += " }";
  } else if (const auto* k = std::get_if<SoftwareOsKeyringStorage>(&value)) {
    out += "SoftwareOsKeyring { backend: ";
    quoted(k->backend);
    out += ", scope: ";
    out += to_string(k->scope);
    out += " }";
  } else {
    // Reached for whatever the tests above did not match, today InMemoryStorage alone; a new
    // alternative in the variant needs its own branch or it would print as this one.
    out += "InMemory";
  }
  return out;
}

}  // namespace orvim::keyring
