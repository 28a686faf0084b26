// Geometry rules the shell applies to host input.
#pragma once

#include "kvmirel/FrameInfo.h"

// Width and height even, 32..8192, pitch >= width (and small enough that
// no byte count overflows).
bool IsValidFrameSize(int width, int height, int pitch);
// A valid frame size, buffer sizes raised to multiples of 16, padded sizes
// those plus 32, output sizes > 0 and even.
bool IsValidFrameInfo(const FrameInfo& info);
