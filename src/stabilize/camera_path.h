// The taut camera path inside a corridor: the smoothest path that stays
// within +-margin of the measured one, as the corrections that move each
// picture onto it.
#pragma once

// v: n steps of the measured path (v[0] is the start, 0). Replaced by the
// corrections p[k] - c[k] of the smoothed path p against the measured path
// c (c[k] = v[0] + ... + v[k]). Margins below 1 and n below 2 give zeros.
void SmoothInCorridor(float* v, int n, int margin);
