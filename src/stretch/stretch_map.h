// The geometry of the aspect stretch: the crop margins and centre slope for
// a source aspect, and the step tables that map output rows and columns to
// source positions.
//
// A step-table entry encodes one output position of an 8.8 fixed-point
// source position m: bits 8 to 15 hold the increment of m >> 8 over the
// previous entry, bits 0 to 6 the fraction (m >> 1) & 127. The horizontal
// table always sets bit 0 of the fraction.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kvmq {

// The largest picture side the stretch works on; larger pictures pass on.
constexpr int kMaxSide = 4096;

// The settings of one geometry, already within their ranges.
struct Settings {
    int aspectX = 0, aspectY = 0;  // the target aspect; 0:0 while percent is 0
    int percent = 0;               // 0..100
    int cropPercent = 0;           // 0..100
    int balance = 0;               // -100..100
};

// Settings clamped to their ranges (aspect 1..65536 while the percent is not
// 0, else 0:0).
Settings ClampSettings(int aspectX, int aspectY, int percent, int cropPercent, int balance);

struct Layout {
    vxp::Rect crop{0, 0, 0, 0};  // margins: left, top, right, bottom
    double centreRatio = 1.0;    // source per output column at the centre, 0..2
};

// The crop and centre slope of a width x height picture whose source has
// the proportions sourceWidth:sourceHeight (both > 0; width, height > 0).
// The target aspect is the settings' while the percent is not 0, else the
// source's own (no crop, slope 1). Vertical margins are multiples of 4,
// horizontal ones multiples of 16.
Layout ComputeLayout(const Settings& s, int sourceWidth, int sourceHeight, int width, int height);

// Output row i of n samples source row span a linearly: position
// i * 256 * (a - 1) / (n - 1). 4 <= n <= kMaxSide, 1 <= a <= n.
void BuildVerticalTable(uint16_t* table, int a, int n);

// Output column i of n: the non-linear mapping from source column 0 at the
// left edge through (a - 1) / 2 at the centre, with slope `slope` there, to
// a - 1 at the right edge. pos[i] is the integer source column. Positions
// are kept within [0, a - 1] and never decrease. 4 <= n <= kMaxSide,
// 1 <= a <= kMaxSide.
void BuildHorizontalTable(uint16_t* table, uint16_t* pos, int a, int n, double centreRatio,
                          int percent);

// The slope at the centre of the horizontal mapping: the linear slope
// (a - 1) / (n - 1) moved toward centreRatio by percent.
double CentreSlope(int a, int n, double centreRatio, int percent);

// The closed form of the horizontal mapping: source column of output column
// i (real).
double HorizontalPosition(int i, int a, int n, double centreRatio, int percent);

}  // namespace kvmq
