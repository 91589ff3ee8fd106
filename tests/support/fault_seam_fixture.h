// SPDX-License-Identifier: Apache-2.0
// Test support: the fixture of tests that arm the platform layer's fault seam,
// which disarms every fault still armed when a test ends, so that none
// reaches the next test, whether this one passed or failed.
#pragma once

#include <gtest/gtest.h>

#include "platform/fault_seam.h"

namespace qz_test {

// Over ::testing::Test, or over ::testing::TestWithParam<...> for a
// parameterised test.
template <typename Base = ::testing::Test>
class FaultSeamFixture : public Base {
 protected:
  void TearDown() override { qz::platform::seam::DisarmAll(); }
};

}  // namespace qz_test
