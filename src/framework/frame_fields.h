// The per-frame fields of a record's header that later stages read (the
// resizer the field parity, the main processor the flags and times). A
// filter that sends a frame on from a record of its own carries them over
// from the record it was given.
#pragma once

#include <cstdint>

#include "kvmirel/CVideoFrame.h"

struct FrameFields {
    int64_t m_startTime = 0;
    int64_t m_stopTime = 0;
    int32_t m_fieldParity = -1;  // -1 for a frame, 0 bottom field, 1 top field
    bool m_noRateConversion = false;
    bool m_skipArtifactReduction = false;
    bool m_deinterlaced = false;

    static FrameFields Of(const CVideoFrame& f) {
        FrameFields v;
        v.m_startTime = f.m_startTime;
        v.m_stopTime = f.m_stopTime;
        v.m_fieldParity = f.m_info.m_fieldParity;
        v.m_noRateConversion = f.m_noRateConversion;
        v.m_skipArtifactReduction = f.m_skipArtifactReduction;
        v.m_deinterlaced = f.m_deinterlaced;
        return v;
    }
    void ApplyTo(CVideoFrame& f) const {
        f.m_startTime = m_startTime;
        f.m_stopTime = m_stopTime;
        f.m_info.m_fieldParity = m_fieldParity;
        f.m_noRateConversion = m_noRateConversion;
        f.m_skipArtifactReduction = m_skipArtifactReduction;
        f.m_deinterlaced = m_deinterlaced;
    }

    // The three flags (bits 0..2) and the parity (bits 3..4: 0 a frame, 1
    // bottom, 2 top) in one byte, for a slot header with a byte to spare.
    // A parity other than 0 or 1 travels as its sign: a frame or a top field.
    enum : uint8_t {
        kNoRateConversion = 1,
        kSkipArtifactReduction = 2,
        kDeinterlaced = 4,
        kParityShift = 3,
        kParityMask = 3 << kParityShift,
    };
    uint8_t PackedBits() const {
        const int parity = m_fieldParity < 0 ? 0 : m_fieldParity == 0 ? 1 : 2;
        return static_cast<uint8_t>((m_noRateConversion ? kNoRateConversion : 0) |
                                    (m_skipArtifactReduction ? kSkipArtifactReduction : 0) |
                                    (m_deinterlaced ? kDeinterlaced : 0) |
                                    (parity << kParityShift));
    }
    void SetPackedBits(uint8_t bits) {
        m_noRateConversion = (bits & kNoRateConversion) != 0;
        m_skipArtifactReduction = (bits & kSkipArtifactReduction) != 0;
        m_deinterlaced = (bits & kDeinterlaced) != 0;
        m_fieldParity = ((bits & kParityMask) >> kParityShift) - 1;
    }
};
