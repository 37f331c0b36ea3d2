// The bounded table of decoded hybrid verifying keys; see key_cache.hpp.
#include "persist/verify/key_cache.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace orvim::persist::verify {
namespace {

// A decoded key holds about 38 KB (the expanded matrix), so 64 keys stay
// under 3 MB. When the table is full one entry goes to make room: a node
// that checks more distinct keys than this pays the decoding for some of
// them, never more memory.
constexpr std::size_t kMaxKeys = 64;

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const crypto::HybridVerifyingKey>> keys;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: verifications may run during exit
  return *t;
}

}  // namespace

std::shared_ptr<const crypto::HybridVerifyingKey> cached_hybrid_key(ByteSpan ed25519_public_key,
                                                                   ByteSpan mldsa65_public_key) {
  std::string id;
  id.reserve(ed25519_public_key.size() + mldsa65_public_key.size());
  id.append(reinterpret_cast<const char*>(ed25519_public_key.data()), ed25519_public_key.size());
  id.append(reinterpret_cast<const char*>(mldsa65_public_key.data()), mldsa65_public_key.size());
  Table& t = table();
  {
    std::lock_guard lock(t.mu);
    if (auto it = t.keys.find(id); it != t.keys.end()) return it->second;
  }
  // Decoded outside the lock: two threads may both decode a new key, and
  // the second simply replaces the first's identical entry.
  auto key = crypto::HybridVerifyingKey::from_keys(ed25519_public_key, mldsa65_public_key);
  if (!key) return nullptr;
  auto shared = std::make_shared<const crypto::HybridVerifyingKey>(std::move(*key));
  std::lock_guard lock(t.mu);
  if (t.keys.size() >= kMaxKeys && !t.keys.contains(id)) t.keys.erase(t.keys.begin());
  t.keys.insert_or_assign(std::move(id), shared);
  return shared;
}

}  // namespace orvim::persist::verify
