#include "stabilize/camera_path.h"

#include <cmath>

namespace {

constexpr int kMaxPath = 64;  // the engine smooths at most 31 points

// p between points a and b (exclusive) on the straight line from p[a] to p[b].
void Straighten(float* p, int a, int b) {
    const int span = b - a;
    for (int j = 1; j < span; ++j) p[a + j] = (j * p[b] + (span - j) * p[a]) / span;
}

}  // namespace

void SmoothInCorridor(float* v, int n, int margin) {
    if (n <= 0) return;
    if (margin < 1 || n < 2 || n > kMaxPath) {
        for (int k = 0; k < n; ++k) v[k] = 0.0f;
        return;
    }
    const float m = static_cast<float>(margin);
    const float inset = m - 0.1f;
    float c[kMaxPath], p[kMaxPath];
    bool pinned[kMaxPath];
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) {
        sum += v[k];
        c[k] = sum;
        pinned[k] = false;
    }
    const float total = c[n - 1];
    float e = 0.0f;
    if (total > m)
        e = total - inset;
    else if (total < -m)
        e = total + inset;
    for (int k = 0; k < n; ++k) p[k] = k * e / (n - 1);
    pinned[0] = pinned[n - 1] = true;

    // Each pass pins one more point and pinned points never move, so at most
    // n - 2 passes run.
    for (int pass = 0; pass < n; ++pass) {
        bool changed = false;
        int left = 0;
        int worst = -1;
        float worstViolation = 0.0f;
        for (int k = 1; k < n; ++k) {
            if (!pinned[k]) {
                const float violation = std::fabs(p[k] - c[k]) - m;
                if (violation > worstViolation) {
                    worstViolation = violation;
                    worst = k;
                }
                continue;
            }
            // k is the next pinned point after `left`.
            if (worst >= 0) {
                const int w = worst;
                pinned[w] = true;
                p[w] = p[w] <= c[w] ? c[w] - inset : c[w] + inset;
                Straighten(p, left, w);
                Straighten(p, w, k);
                changed = true;
                break;
            }
            left = k;
            worstViolation = 0.0f;
        }
        if (!changed) break;
    }
    for (int k = 0; k < n; ++k) v[k] = p[k] - c[k];
}
