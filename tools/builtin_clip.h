// The built-in test clip: a textured scene with a camera pan and shake, a
// moving object rendered per field (interlaced, top field first) and noise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clip {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 60;
constexpr int kRateNum = 30000;
constexpr int kRateDen = 1001;

// Writes frame n into y (kWidth x kHeight) and u, v (half each way).
void Render(int n, uint8_t* y, uint8_t* u, uint8_t* v);

}  // namespace clip
