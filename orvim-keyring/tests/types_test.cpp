/*
 * Pins the text and numbers that the keyring's error and storage types expose: messages and codes
 * per error kind, the debug form and disk path of each storage variant, and a few enumerator
 * values. The objects are built directly, with no signer or file involved, so a failure points at
 * the types themselves.
 */
#include <gtest/gtest.h>

#include "orvim-keyring/keyring_error.hpp"
#include "orvim-keyring/types.hpp"

namespace orvim::keyring {
namespace {

TEST(KeyringError, DisplayIsPrefixPlusDetail) {
  struct Case {
    KeyringErrorKind kind;
    std::string detail, display, code;
  };
  const Case cases[] = {
      {KeyringErrorKind::KeyNotFound, "k1", "Key not found: k1", "key_not_found"},
      {KeyringErrorKind::AuthenticationFailed, "ignored", "User authentication failed", "authentication_failed"},
      {KeyringErrorKind::AuthenticationRequired, "", "User authentication required", "authentication_required"},
      {KeyringErrorKind::NoHardwareModule, "", "No hardware security module available on this platform",
       "no_hardware_module"},
      {KeyringErrorKind::StorageFailed, "Encrypted data too short", "Storage failed: Encrypted data too short",
       "storage_failed"},
      {KeyringErrorKind::HardwareError, "x", "Hardware security error: x", "hardware_error"},
      {KeyringErrorKind::OperationFailed, "y", "Operation failed: y", "operation_failed"},
  };
  for (const auto& c : cases) {
    const KeyringError e{c.kind, c.detail};
    EXPECT_EQ(e.message(), c.display);
    EXPECT_EQ(e.code(), c.code);
  }
  // Enumerators are numbered in sequence, so one inserted before OperationFailed would shift this
  // value and fail here.
  EXPECT_EQ(static_cast<int>(KeyringErrorKind::OperationFailed), 17);
  EXPECT_EQ(kind_name(KeyringErrorKind::InvalidKey), "InvalidKey");
}

TEST(StorageDescriptor, HardwareBackingAndDiskPath) {
  const StorageDescriptor hw{HardwareStorage{HardwareType::MacOsSecureEnclave, std::nullopt}};
  EXPECT_TRUE(hw.is_hardware_backed());
  EXPECT_FALSE(hw.disk_path());
  EXPECT_EQ(hw.debug(), "Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }");

  // Being hardware-backed and having a file on disk do not exclude each other: a discrete TPM may
  // keep a wrapped key in a blob file.
  const StorageDescriptor wrapped{HardwareStorage{HardwareType::TpmDiscrete, "/k/env.bin"}};
  EXPECT_EQ(wrapped.disk_path(), std::filesystem::path("/k/env.bin"));

  const StorageDescriptor file{SoftwareFileStorage{"/var/lib/orvim/seed"}};
  EXPECT_FALSE(file.is_hardware_backed());
  EXPECT_EQ(file.disk_path(), std::filesystem::path("/var/lib/orvim/seed"));
  EXPECT_EQ(file.debug(), "SoftwareFile { path: \"/var/lib/orvim/seed\" }");

  const StorageDescriptor os{SoftwareOsKeyringStorage{"secret-service", OsKeyringScope::User}};
  EXPECT_FALSE(os.is_hardware_backed());
  // An OS keyring is software storage without a path the descriptor can name, so neither query
  // claims anything for it.
  EXPECT_FALSE(os.disk_path());
  EXPECT_EQ(os.debug(), "SoftwareOsKeyring { backend: \"secret-service\", scope: User }");

  const StorageDescriptor mem{InMemoryStorage{}};
  EXPECT_FALSE(mem.is_hardware_backed());
  EXPECT_FALSE(mem.disk_path());
  EXPECT_EQ(mem.debug(), "InMemory");

  // The first and last values together pin the run from 1 to 13: adding or removing an enumerator
  // between them moves the last one.
  EXPECT_EQ(static_cast<int>(HardwareType::AndroidKeystore), 1);
  EXPECT_EQ(static_cast<int>(HardwareType::ExternalSecureElement), 13);
  EXPECT_EQ(to_string(HardwareType::SoftwareOnly), "SoftwareOnly");
}

}  // namespace
}  // namespace orvim::keyring
