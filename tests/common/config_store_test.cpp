/*
 * Checks that a ConfigStore holds a JSON object whatever it is given, by constructor, `replace` or
 * `update`, and that threads changing one store lose no writes.
 */
#include "common/config_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using common::Json;

TEST(ConfigStore, OnlyMappingsAreKept) {
  common::ConfigStore store(Json::array({1}));
  EXPECT_EQ(store.snapshot(), Json::object());
  store.replace(Json{{"a", 1}});
  EXPECT_EQ(store.get("a"), 1);
  store.replace(Json("text"));
  EXPECT_EQ(store.snapshot(), Json::object());
  store.update([](Json& cfg) { cfg = 5; });
  EXPECT_EQ(store.snapshot(), Json::object());
}

TEST(ConfigStore, ConcurrentUpdatesAreNotLost) {
  common::ConfigStore store(Json{{"count", 0}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 1000; ++i) {
        // Reading and adding inside one `update` makes the step indivisible, so 4 threads of 1000
        // rounds give 4000; a separate `get` and `set` could lose counts.
        store.update([](Json& cfg) { cfg["count"] = cfg["count"].get<int>() + 1; });
        store.set("writer" + std::to_string(t), i);
        (void)store.snapshot();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.get("count"), 4000);
  EXPECT_EQ(store.get("writer3"), 999);
}
