// Under PUSH_TEST_STORE=redis without redis-server every test is skipped, saying why.
#include "store_fixture.h"

namespace {

class StoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (push_test::store_under_test() == push_test::StoreKind::Redis && !push_test::redis_installed()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it): the Redis store's pass is skipped";
    }
  }
};

[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

}  // namespace
