// Fuzz target: the readers of the HTTPS transport's TLS inputs: PEM
// certificate chains and private keys, client-certificate DER under the
// federation rule, and destination URLs. None may crash; a chain that reads
// holds at least one certificate, and a URL that parses has a host and a
// path starting with "/".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "edge/transport/https/client.hpp"
#include "edge/transport/https/cn_verifier.hpp"
#include "edge/transport/https/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::edge::transport::https;
  const orvim::ByteSpan bytes(data, size);
  auto chain = parse_cert_chain_pem(bytes, "fuzz");
  if (chain && chain->empty()) std::abort();
  (void)parse_private_key_pem(bytes, "fuzz");
  auto cert = parse_federation_client_cert(bytes);
  if (cert && cert->name.empty() && size == 0) std::abort();
  auto url = parse_https_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (url && (url->host.empty() || url->target.empty() || url->target.front() != '/')) std::abort();
  (void)utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
