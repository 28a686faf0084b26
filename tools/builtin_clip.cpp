#include "builtin_clip.h"

namespace clip {
namespace {

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A small integer hash: repeatable noise and shake without a library RNG.
uint32_t Hash(uint32_t a) {
    a ^= a >> 16;
    a *= 0x7feb352dU;
    a ^= a >> 15;
    a *= 0x846ca68bU;
    a ^= a >> 16;
    return a;
}

// Background texture at scene position (x, y): bricks with mortar lines, a
// diagonal ramp and a fine weave.
int Texture(int x, int y) {
    const int row = y >> 4;
    const int bx = (x + (row & 1) * 16) & 31;
    const int by = y & 15;
    int v = 70 + ((x + y) & 127) / 2;
    if (bx == 0 || by == 0) v -= 45;  // mortar
    v += ((x ^ y) & 4) ? 6 : -6;      // weave
    return v;
}

// Object position at time t (in half frames): a disc crossing the picture.
void ObjectAt(int halfFrames, int* cx, int* cy) {
    *cx = 80 + halfFrames * 4;
    *cy = 180 + ((halfFrames % 40) < 20 ? (halfFrames % 40) : 40 - (halfFrames % 40)) * 3 - 30;
}

}  // namespace

void Render(int n, uint8_t* y, uint8_t* u, uint8_t* v) {
    // Slow pan to the right plus a few pixels of shake.
    const int shakeX = static_cast<int>(Hash(n * 2 + 1) % 7) - 3;
    const int shakeY = static_cast<int>(Hash(n * 2 + 2) % 5) - 2;
    const int panX = n * 2 + shakeX, panY = shakeY;
    for (int r = 0; r < kHeight; ++r) {
        // Interlacing: even rows (top field) show the object at 2n, odd rows
        // half a frame later.
        int cx, cy;
        ObjectAt(2 * n + (r & 1), &cx, &cy);
        uint8_t* row = y + static_cast<size_t>(r) * kWidth;
        for (int c = 0; c < kWidth; ++c) {
            int val = Texture(c + panX + 64, r + panY + 64);
            const int dx = c - cx, dy = r - cy;
            if (dx * dx + dy * dy < 40 * 40) val = 200 + ((dx + dy) & 15);
            const int noise =
                static_cast<int>(Hash(static_cast<uint32_t>(n * 1000003 + r * kWidth + c)) & 15) -
                7;
            row[c] = Clamp(val + noise);
        }
    }
    for (int r = 0; r < kHeight / 2; ++r) {
        int cx, cy;
        ObjectAt(2 * n, &cx, &cy);
        for (int c = 0; c < kWidth / 2; ++c) {
            const size_t i = static_cast<size_t>(r) * (kWidth / 2) + c;
            const int dx = 2 * c - cx, dy = 2 * r - cy;
            const bool object = dx * dx + dy * dy < 40 * 40;
            u[i] = Clamp(object ? 90 : 118 + ((c + panX / 2) & 31) / 4);
            v[i] = Clamp(object ? 190 : 134 - ((r + c) & 63) / 8);
        }
    }
}

}  // namespace clip
