// INI and TOML configuration readers on arbitrary text: the INI reader
// accepts everything and keeps only the six interface types; the TOML
// reader either fails with a text or yields records with a type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reticulum-std/ini_config/config.hpp"

using namespace orvim::reticulum::std_;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config c = parse_ini_config(text);
  for (const auto& [name, ic] : c.interfaces) {
    if (ic.type != "TCPClientInterface" && ic.type != "TCPServerInterface" && ic.type != "UDPInterface" &&
        ic.type != "AutoInterface" && ic.type != "RNodeInterface" && ic.type != "SerialInterface")
      std::abort();
  }
  if (c.reticulum.shared_instance_type == "tcp" && c.reticulum.shared_instance_socket) std::abort();
  auto t = parse_toml_config(text);
  if (!t && t.error().empty()) std::abort();
  return 0;
}
