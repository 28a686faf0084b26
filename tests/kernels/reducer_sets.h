// The reducer's SIMD kernel sets as test parameters: each set is held to
// the C reference, and a set the processor cannot run is skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kernels/artifact_reducer.h"

namespace reducer_sets {

struct Set {
    const char* name;
    const ReducerKernels* (*get)();  // null: the processor does not run it
};

inline const ReducerKernels* Sse2() { return &ReducerKernelsSse2(); }

class Fixture : public ::testing::TestWithParam<Set> {
  protected:
    void SetUp() override {
        m_set = GetParam().get();
        if (!m_set) GTEST_SKIP() << "the processor does not run " << GetParam().name;
    }
    const ReducerKernels* m_set = nullptr;
};

inline auto All() { return ::testing::Values(Set{"Sse2", Sse2}, Set{"Avx2", ReducerKernelsAvx2}); }
inline std::string Name(const ::testing::TestParamInfo<Set>& i) { return i.param.name; }

}  // namespace reducer_sets
