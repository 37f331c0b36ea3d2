// Fixed values a foreign binding checks when it loads the library: the
// calling contract's version, the library version text and the interface's
// description records.
#include "edge/capi/orvim.h"

extern "C" {

uint32_t orvim_edge_contract_version(void) { return 30; }

const char* orvim_edge_version(void) {
  static const char kVersion[] = "7.0.7";
  return kVersion;
}

// Record kind 6, then the module path and the namespace, each a one-byte
// length and its bytes.
extern const uint8_t ORVIM_EDGE_META_NAMESPACE[23] = {
    6, 10, 'o', 'r', 'v', 'i', 'm', '_', 'e', 'd', 'g', 'e', 10, 'o', 'r', 'v', 'i', 'm', '_', 'e', 'd', 'g', 'e'};

// Record kind 8, then the module path, the namespace and the definition's name.
extern const uint8_t ORVIM_EDGE_META_DEFINITION[34] = {
    8,  10,  'o', 'r', 'v', 'i', 'm', '_', 'e', 'd', 'g', 'e', 10,  'o', 'r', 'v', 'i',
    'm', '_', 'e', 'd', 'g', 'e', 10,  'o', 'r', 'v', 'i', 'm', '_', 'e', 'd', 'g', 'e'};

}  // extern "C"
