// Small helpers the main processor's files share.
#pragma once

#include <algorithm>
#include <cstdint>

// How often a blocked wait of the frame path or the output thread looks for
// a cancel.
constexpr uint32_t kPollMs = 10;

inline int Clamp255(int v) { return std::clamp(v, 0, 255); }

// Times are computed wider than 64 bits so that no host time can wrap an
// intermediate product; the results fit again.
inline int64_t Narrow(__int128 v) { return static_cast<int64_t>(v); }
