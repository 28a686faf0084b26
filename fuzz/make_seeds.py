#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus: call sequences in the byte
encoding host_api_fuzz.cpp decodes (one operation byte, then its values)."""
import os

SIZE_64x48 = [0, 0, 16, 8, 0, 0, 0]        # SetFrameSize(64, 48, 64)
SIZE_96x64_PITCH = [0, 0, 32, 16, 1, 1, 0]  # SetFrameSize(96, 64, 112)
INFO = [1, 0, 1]                            # the frame's FrameInfo, top first
INFO_FIELD = [1, 1, 1]                      # one field's FrameInfo
START, FLUSH, DRAIN = [25], [26], [27]


def push(entry_op, fmt=0, flip=False):
    # format byte, format index, buffer, original format, duration, parity
    seq = [entry_op, 0, fmt, 0, 0, 0, 1]
    if entry_op == 29:
        seq.append(1 if flip else 0)
    elif entry_op == 34:
        seq.append(0)  # pitch = width
    return seq


def ranged(v, lo):
    return [0, v - lo]


def frames(n, entry_op=29, fmt=0):
    out = []
    for i in range(n):
        out += push(entry_op, fmt, flip=i % 2 == 1)
    return out


def burst(n, *reconfigure):
    # [28, 6]: stabiliser on, n converted frames, then a reconfiguration
    # (its selector and values) while its engine thread carries them.
    out = [28, 6, n - 2]
    for i in range(n):
        out += [0] + push(29, flip=i % 2 == 1)[1:]
    return out + list(reconfigure)


KEEP_8 = [28, 5, 8]  # the host keeps up to 8 delivered frames


ALL_FILTERS = (
    [22, 1] + [23] + ranged(4, 0) + ranged(50, 0)    # stabiliser, mode 4
    + [17] + ranged(2, 0) + [16, 1]                   # fast denoiser level 2
    + [14, 1]                                          # wavelet denoiser
    + [12, 1]                                          # automatic lighting
    + [19] + ranged(16, 1) + ranged(9, 1) + ranged(50, 0) + ranged(0, 0) + ranged(0, -100)
    + [20] + ranged(64, 1) + ranged(48, 1)            # stretch
    + [18, 1] + ranged(128, 0) + [0, 0]                # contrast
    + [5, 1]                                           # HD enhancement
    + [6, 0, 4]                                        # 60 fps
    + [7, 0, 32, 0, 24, 0]                             # output 96x80
)

SEEDS = {
    "plain": SIZE_64x48 + INFO + START + frames(8) + DRAIN,
    "all_filters": SIZE_64x48 + INFO + ALL_FILTERS + START + frames(14) + DRAIN,
    "fields": SIZE_64x48 + INFO_FIELD + [9, 1] + START + frames(6, 33) + DRAIN,
    "deinterlaced": SIZE_64x48 + INFO + [4] + ranged(1, 0) + [0, 0, 0, 0] + START
    + frames(6, 32) + DRAIN,
    "superres": [2] + ranged(3, 0) + SIZE_64x48 + INFO + [24] + ranged(5, 1) + [5, 1]
    + [7, 0, 32, 0, 24, 0] + START + frames(12) + DRAIN,
    "formats": SIZE_96x64_PITCH + INFO + START
    + sum((frames(2, 29, f) for f in range(6)), []) + frames(2, 34) + DRAIN,
    "reconfigure": SIZE_64x48 + INFO + ALL_FILTERS + START + frames(5)
    + SIZE_96x64_PITCH + INFO + frames(3) + FLUSH + START + frames(3)
    + [2] + ranged(3, 0) + [5, 1] + frames(3) + [39, 0] + SIZE_64x48 + INFO + frames(2),
    "burst_hold": SIZE_64x48 + INFO + ALL_FILTERS + START + KEEP_8 + burst(6, 0)
    + burst(5, 1, 0, 1) + burst(4, 2) + burst(4, 3) + burst(4, 4) + burst(3, 5, 0, 1)
    + burst(4, 6, 16, 8, 0) + burst(3, 5, 1, 1) + burst(3, 5, 0, 0) + frames(3) + DRAIN,
    "burst_superres": [2] + ranged(3, 0) + SIZE_64x48 + INFO + [24] + ranged(5, 1) + [5, 1]
    + START + KEEP_8 + burst(8, 0) + burst(6, 5, 0, 4) + burst(6, 5, 1, 4) + burst(5, 6, 8, 4, 0)
    + burst(5, 1, 200, 0, 0, 0, 10, 0, 4, 1) + DRAIN,
    "queries": SIZE_64x48 + INFO + [38, 1, 38, 0] + [35, 0, 2, 1, 40, 0, 0, 0, 100, 0, 0, 0, 1,
                                                      0, 0, 0, 0, 1]
    + [36, 4, 1, 0, 0, 36, 0, 0, 0, 0] + [37, 3, 0, 1, 1, 37, 0, 0, 0, 0] + START + frames(2),
}

here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(here, "corpus"), exist_ok=True)
for name, seq in SEEDS.items():
    with open(os.path.join(here, "corpus", "seed_" + name), "wb") as f:
        f.write(bytes(b & 0xFF for b in seq))
