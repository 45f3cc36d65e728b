// A test fixture whose every case runs with the cascade's eight-window form (parameter true)
// and its one-window form (false), so that both forms answer to the same expectations. The
// eight-window cases are skipped on a processor without AVX2.
#pragma once

#include <gtest/gtest.h>

#include "platform/face/HaarCascade.h"

namespace tollan::testing {

class BothCascadeForms : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !HaarWideVectorsEnabled())
      GTEST_SKIP() << "no AVX2 here";
    HaarSetWideVectorsEnabledForTesting(GetParam());
  }
  void TearDown() override { HaarSetWideVectorsEnabledForTesting(true); }
};

}  // namespace tollan::testing
