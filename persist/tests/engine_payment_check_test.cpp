// The billing-identifier check over operational envelopes: which texts
// match, the walk order that decides the reported prefix, and deep nesting.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "persist/engine/payment_check.hpp"

namespace orvim::persist::engine {
namespace {

TEST(EnginePaymentCheck, MatchesOnlyTextsLongerThanAPrefix) {
  struct Case {
    std::string json;
    std::optional<std::string> prefix;
  };
  const std::vector<Case> cases = {
      {R"({"customer":"cus_9s8d7f"})", "cus_"},
      {R"({"note":"cus_"})", std::nullopt},  // the bare prefix is not an identifier
      {R"({"k":"Cus_abc"})", std::nullopt},  // case matters
      {R"({"k":"xcus_abc"})", std::nullopt},
      {R"(["plain","pi_3Nx"])", "pi_"},
      {R"({"price_1Mx":1})", "price_"},  // keys are tested too
      {R"({"a":[1,true,null,2.5,{"b":"ii_z"}]})", "ii_"},
      {R"({"a":"in_voice","z":"sub_x"})", "in_"},
      {R"(12)", std::nullopt},
      {R"("txn_1")", "txn_"},
      {R"({"ok":"subscription"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    auto r = check_no_payment_processor_identifier(*v);
    if (!c.prefix) {
      EXPECT_TRUE(r.has_value()) << c.json;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().code(), "federation_payment_processor_identifier");
    EXPECT_EQ(r.error().message, "operational envelope carries a payment-processor identifier (matched prefix " +
                                     *c.prefix + "); billing data MUST NOT federate")
        << c.json;
  }
  for (std::string_view p : {"cus_", "sub_", "ch_", "pi_", "card_", "in_", "pm_", "seti_", "price_", "prod_", "ba_",
                             "src_", "tok_", "re_", "py_", "txn_", "ii_"}) {
    EXPECT_EQ(matched_billing_prefix(std::string(p) + "x"), p);
  }
}

TEST(EnginePaymentCheck, WalksKeysInSortedOrderEachBeforeItsValue) {
  // Insertion order z, a; sorted order a, z: "a"'s value is met first.
  auto v = json::parse(R"({"z":"tok_1","a":"card_2"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_NE(check_no_payment_processor_identifier(*v).error().message.find("card_"), std::string::npos);
  // A key is tested before its own value.
  auto w = json::parse(R"({"re_key":"py_value"})");
  ASSERT_TRUE(w.has_value());
  EXPECT_NE(check_no_payment_processor_identifier(*w).error().message.find("re_"), std::string::npos);
  // Depth first: the nested value under "b" comes before "c".
  auto d = json::parse(R"({"c":"src_1","b":{"x":"ba_2"}})");
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(check_no_payment_processor_identifier(*d).error().message.find("ba_"), std::string::npos);
}

TEST(EnginePaymentCheck, DeepNestingDoesNotExhaustTheStack) {
  json::Value v = json::Value::string("seti_deep");
  for (int i = 0; i < 200000; ++i) {
    json::Array a;
    a.push_back(std::move(v));
    v = json::Value::array(std::move(a));
  }
  auto r = check_no_payment_processor_identifier(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("seti_"), std::string::npos);
  // Tear the value down iteratively too (its own destructor recurses).
  while (v.is_array() && !v.as_array().empty()) {
    json::Value inner = std::move(v.as_array().front());
    v = std::move(inner);
  }
}

}  // namespace
}  // namespace orvim::persist::engine
