#include <gtest/gtest.h>

#include <memory>

#include "support/TempHome.h"

// Every suite here runs in a scratch home: the kit's stores and markers never touch the user's.
namespace {
class ScratchHome : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<TempHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempHome> home_;
};
[[maybe_unused]] ::testing::Environment* const scratchHome = ::testing::AddGlobalTestEnvironment(new ScratchHome);
}  // namespace
