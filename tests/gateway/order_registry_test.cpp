#include "order_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>

namespace {

// The registry's meaning as three independent maps, each change written out as the
// registry's contract states it.
struct RegistryModel {
  std::unordered_map<std::string, std::string> cl_ord_ids;  // order key -> cl_ord_id
  std::unordered_map<std::string, std::string> keys_of;     // cl_ord_id -> order key
  std::unordered_map<std::string, std::string> order_keys;  // "exchange:id" -> order key

  std::optional<std::string> Register(const std::string& key, const std::string& cl_ord_id) {
    if (key.empty()) return std::nullopt;
    std::optional<std::string> previous;
    if (const auto it = cl_ord_ids.find(key); it != cl_ord_ids.end()) previous = it->second;
    cl_ord_ids[key] = cl_ord_id;
    if (!cl_ord_id.empty()) keys_of[cl_ord_id] = key;
    return previous;
  }
  void Undo(const std::string& key, const std::optional<std::string>& previous) {
    if (key.empty()) return;
    if (const auto it = cl_ord_ids.find(key); it != cl_ord_ids.end()) {
      const auto known = keys_of.find(it->second);
      if (known != keys_of.end() && known->second == key) known->second.clear();
    }
    if (previous)
      cl_ord_ids[key] = *previous;
    else
      cl_ord_ids.erase(key);
  }
  bool Remember(const std::string& cl_ord_id) {
    return cl_ord_id.empty() || keys_of.emplace(cl_ord_id, "").second;
  }
  static std::string Find(const std::unordered_map<std::string, std::string>& map,
                          const std::string& text) {
    const auto it = map.find(text);
    return it == map.end() ? "" : it->second;
  }
};

// Every change goes to the registry and to the model side by side, over few order keys
// and cl_ord_ids, so the two directions part often (a key re-registered with another
// cl_ord_id, a cl_ord_id with another key, refused reservations taken back) and many
// stored pairs fall out of use: enough to copy the used ones into fresh blocks several
// times. After each change the touched texts are looked up, periodically all of them.
TEST(OrderRegistryTest, AgreesWithThreeIndependentMapsThroughRandomChanges) {
  std::mt19937 random(20261218);
  auto registry = std::make_unique<OrderRegistry>();
  RegistryModel want;
  std::size_t bytes_written = 0;
  auto key_of = [&] { return random() % 50 == 0 ? "" : "7:9:" + std::to_string(random() % 2000); };
  auto cl_ord_id_of = [&] {
    const unsigned pick = random() % 2000;
    if (pick == 0) return std::string();
    // Some long ones: their lengths take two length bytes.
    std::string id = "c" + std::to_string(pick);
    if (pick % 16 == 0) id += std::string(130 + pick % 200, 'x');
    return id;
  };
  auto check = [&](const std::string& key, const std::string& cl_ord_id, int step) {
    ASSERT_EQ(registry->FindClOrdId(key), RegistryModel::Find(want.cl_ord_ids, key)) << step;
    ASSERT_EQ(registry->FindOrderKeyOfClOrdId(cl_ord_id),
              RegistryModel::Find(want.keys_of, cl_ord_id))
        << step;
  };
  auto check_all = [&](int step) {
    for (const auto& [key, cl_ord_id] : want.cl_ord_ids)
      ASSERT_EQ(registry->FindClOrdId(key), cl_ord_id) << step << " " << key;
    for (const auto& [cl_ord_id, key] : want.keys_of)
      ASSERT_EQ(registry->FindOrderKeyOfClOrdId(cl_ord_id), key) << step << " " << cl_ord_id;
    for (const auto& [exchange_key, key] : want.order_keys) {
      const std::size_t colon = exchange_key.find(':');
      ASSERT_EQ(
          registry->FindOrderKey(exchange_key.substr(0, colon), exchange_key.substr(colon + 1)),
          key)
          << step;
      // The trade return's lookup: the key, then that key's cl_ord_id.
      std::string found_key = "stale", found_cl_ord_id = "stale";
      ASSERT_EQ(registry->CopyOrderKeyAndClOrdId(exchange_key.substr(0, colon),
                                                 exchange_key.substr(colon + 1), found_key,
                                                 found_cl_ord_id),
                !key.empty())
          << step;
      ASSERT_EQ(found_key, key) << step;
      ASSERT_EQ(found_cl_ord_id, key.empty() ? "" : RegistryModel::Find(want.cl_ord_ids, key))
          << step;
    }
  };
  for (int step = 0; step < 600000; ++step) {
    const std::string key = key_of();
    const std::string cl_ord_id = cl_ord_id_of();
    bytes_written += key.size() + cl_ord_id.size();
    switch (random() % 6) {
      case 0:
        registry->RegisterOrderKey(key, cl_ord_id);
        want.Register(key, cl_ord_id);
        break;
      case 1: {  // a reservation, taken back half of the time (the request was refused)
        const auto previous = registry->ReserveOrderKey(key, cl_ord_id);
        ASSERT_EQ(previous, want.Register(key, cl_ord_id)) << step;
        if (random() % 2 == 0) {
          registry->UndoReservation(key, previous);
          want.Undo(key, previous);
        }
        break;
      }
      case 2:
        ASSERT_EQ(registry->RememberClOrdId(cl_ord_id), want.Remember(cl_ord_id)) << step;
        break;
      case 3: {  // the place path: remembered, then reserved
        if (!registry->RememberClOrdId(cl_ord_id)) break;
        ASSERT_TRUE(want.Remember(cl_ord_id)) << step;
        const auto previous = registry->ReserveOrderKey(key, cl_ord_id);
        ASSERT_EQ(previous, want.Register(key, cl_ord_id)) << step;
        break;
      }
      case 4: {
        const std::string exchange_id = random() % 2 == 0 ? "SSE" : "SZE";
        const std::string exchange_order_id = std::to_string(random() % 3000);
        registry->RegisterExchangeOrderId(exchange_id, exchange_order_id, key);
        want.order_keys[exchange_id + ":" + exchange_order_id] = key;
        break;
      }
      default:
        break;
    }
    check(key, cl_ord_id, step);
    if (HasFatalFailure()) return;
    if (step % 60000 == 0) check_all(step);
    if (HasFatalFailure()) return;
  }
  check_all(-1);
  // Stored pairs that fell out of use were given back: far less than all texts written.
  EXPECT_LT(registry->heap_bytes(), bytes_written / 4) << registry->heap_bytes();

  // A replaced session's registry carries everything over.
  auto next = std::make_unique<OrderRegistry>();
  next->TakeFrom(*registry);
  registry.swap(next);
  check_all(-2);
  EXPECT_EQ(next->FindClOrdId(want.cl_ord_ids.begin()->first), "");
}

// The place path remembers the cl_ord_id first and reserves its key after: the
// registry must end up holding what registering the pair at once holds, not a second
// copy of the cl_ord_id.
TEST(OrderRegistryTest, PlacingStoresOnePairPerOrder) {
  OrderRegistry placed;
  OrderRegistry registered;
  for (int n = 1; n <= 50000; ++n) {
    const std::string key = "7:9:" + std::to_string(n);
    const std::string cl_ord_id = "3b5f7c1e-0d2a-11ef-9a51-" + std::to_string(100000000000 + n);
    ASSERT_TRUE(placed.RememberClOrdId(cl_ord_id));
    placed.ReserveOrderKey(key, cl_ord_id);
    registered.RegisterOrderKey(key, cl_ord_id);
  }
  EXPECT_EQ(placed.heap_bytes(), registered.heap_bytes());
  EXPECT_EQ(placed.FindOrderKeyOfClOrdId("3b5f7c1e-0d2a-11ef-9a51-100000050000"), "7:9:50000");
  EXPECT_EQ(placed.FindClOrdId("7:9:1"), "3b5f7c1e-0d2a-11ef-9a51-100000000001");
}

}  // namespace
