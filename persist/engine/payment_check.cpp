// The billing-identifier walk over a JSON envelope.
#include "persist/engine/payment_check.hpp"

#include <algorithm>
#include <array>
#include <variant>
#include <vector>

namespace orvim::persist::engine {
namespace {
// Searches a JSON tree for text shaped like a billing object's id and turns the first hit into an
// error. The prefix matcher judges one text at a time, and the walk feeds it keys and string
// values from a last-in, first-out stack, so children are pushed in reverse of the order they are
// tested. The stack holds pointers into the envelope, which must not change during the walk.
constexpr std::array<std::string_view, 17> kBillingPrefixes = {
    "cus_", "sub_", "ch_", "pi_", "card_", "in_", "pm_", "seti_", "price_",
    "prod_", "ba_", "src_", "tok_", "re_", "py_", "txn_", "ii_",
};
}  // namespace

std::optional<std::string_view> matched_billing_prefix(std::string_view text) {
  // Each prefix ends at its only underscore, so no two can match the same text and the table's
  // order does not matter. "cus_" alone passes, while "cus_1" matches.
  for (std::string_view p : kBillingPrefixes)
    if (text.size() > p.size() && text.starts_with(p)) return p;
  return std::nullopt;
}

Result<void, federation::FederationError> check_no_payment_processor_identifier(const json::Value& envelope) {
  // Work items: a value to walk, or an object key to test.
  using Item = std::variant<const json::Value*, const json::String*>;
  std::vector<Item> stack{&envelope};
  while (!stack.empty()) {
    // Copied, not referenced, because the pop destroys the stack's own element.
    const Item item = stack.back();
    stack.pop_back();
    if (const auto* key = std::get_if<const json::String*>(&item)) {
      if (auto p = matched_billing_prefix(**key)) {
        return unexpected(federation::FederationError::payment_processor_identifier(*p));
      }
      continue;
    }
    const json::Value& v = *std::get<const json::Value*>(item);
    switch (v.kind()) {
      case json::Kind::string:
        if (auto p = matched_billing_prefix(v.as_string())) {
          return unexpected(federation::FederationError::payment_processor_identifier(*p));
        }
        break;
      case json::Kind::array: {
        const auto& a = v.as_array();
        for (auto it = a.rbegin(); it != a.rend(); ++it) stack.emplace_back(&*it);
        break;
      }
      case json::Kind::object: {
        std::vector<const json::Member*> members;
        members.reserve(v.as_object().size());
        for (const auto& m : v.as_object()) members.push_back(&m);
        // Sorting pointers leaves the envelope untouched, and stability keeps equal keys in their
        // stored order.
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
        // Pushed in reverse so the smallest key comes off first, its key
        // before its value.
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          stack.emplace_back(&(*it)->value);
          stack.emplace_back(&(*it)->key);
        }
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace orvim::persist::engine
