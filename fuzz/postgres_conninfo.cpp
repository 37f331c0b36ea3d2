// The connection text check of the Postgres back end: any text gets a
// verdict, never a crash, and a refused URI never carries its password back
// in the reason, whatever the password holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "persist/store/postgres/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)orvim::persist::store::postgres::check_conninfo(text);

  // The bytes as a password (up to a character that would end it) in a URI
  // whose host libpq cannot read. The marker keeps the password from
  // matching libpq's own prose; '*' is what the scrub writes in its place.
  std::string password = "Zq";
  for (char c : text) {
    if (c == '@' || c == '/' || c == '\0' || c == '*') break;
    password += c;
  }
  const std::string uri = "postgresql://u:" + password + "@[::1/db";
  auto verdict = orvim::persist::store::postgres::check_conninfo(uri);
  if (!verdict && verdict.error().find(password) != std::string::npos) std::abort();
  return 0;
}
