// The bounded tables of decoded verifying keys; see key_table.hpp.
#include "orvim-crypto/key_table.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace orvim::crypto {
namespace {

// A decoded key holds about 38 KB (the expanded matrix), so 64 keys stay
// under 3 MB a table. When a table is full one entry goes to make room: a
// node that checks more distinct keys than this pays the decoding for some
// of them, never more memory.
constexpr std::size_t kMaxKeys = 64;

template <class Key>
class KeptKeys {
 public:
  template <class Decode>
  std::shared_ptr<const Key> get(std::string id, Decode decode) {
    {
      std::lock_guard lock(mu_);
      if (auto it = keys_.find(id); it != keys_.end()) return it->second;
    }
    // Decoded outside the lock: two threads may both decode a new key, and
    // the second simply replaces the first's identical entry.
    auto key = decode();
    if (!key) return nullptr;
    auto shared = std::make_shared<const Key>(std::move(*key));
    std::lock_guard lock(mu_);
    if (keys_.size() >= kMaxKeys && !keys_.contains(id)) keys_.erase(keys_.begin());
    keys_.insert_or_assign(std::move(id), shared);
    return shared;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Key>> keys_;
};

std::string table_id(ByteSpan a, ByteSpan b = {}) {
  std::string id;
  id.reserve(a.size() + b.size());
  id.append(reinterpret_cast<const char*>(a.data()), a.size());
  id.append(reinterpret_cast<const char*>(b.data()), b.size());
  return id;
}

// Never destroyed: verifications may still run while the process exits.
template <class Key>
KeptKeys<Key>& table() {
  static auto* t = new KeptKeys<Key>();
  return *t;
}

}  // namespace

std::shared_ptr<const MlDsa65VerifyingKey> kept_mldsa65_key(ByteSpan public_key) {
  return table<MlDsa65VerifyingKey>().get(table_id(public_key),
                                          [&] { return MlDsa65VerifyingKey::from_bytes(public_key); });
}

std::shared_ptr<const HybridVerifyingKey> kept_hybrid_key(ByteSpan ed25519_public_key, ByteSpan mldsa65_public_key) {
  return table<HybridVerifyingKey>().get(table_id(ed25519_public_key, mldsa65_public_key), [&] {
    return HybridVerifyingKey::from_keys(ed25519_public_key, mldsa65_public_key);
  });
}

}  // namespace orvim::crypto
