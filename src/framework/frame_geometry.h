// Geometry rules for host input: the shell applies them once, and a
// filter that sizes itself from a FrameInfo checks the same rules.
#pragma once

#include "kvmirel/FrameInfo.h"

constexpr int kMinFrameSize = 32;
constexpr int kMaxFrameSize = 8192;
// Room for packed formats of the widest picture (4 bytes a pixel).
constexpr int kMaxFramePitch = 4 * kMaxFrameSize;
constexpr int kMaxOutputSize = 4 * kMaxFrameSize;

// Width and height even, 32..8192, pitch >= width (and small enough that
// no byte count overflows).
bool IsValidFrameSize(int width, int height, int pitch);
// A valid frame size, buffer sizes raised to multiples of 16, padded sizes
// those plus 32, output sizes > 0 and even.
bool IsValidFrameInfo(const FrameInfo& info);
