// The motion statistics the temporal filter measures on every frame for the
// noise tracker. They describe one 2x2 group of 16x16 blocks (the frame's
// reference area) and the four motion fields of the frame.
#pragma once

#include <cstdint>

struct TemporalStatsRecord {
    int32_t m_matchCost = 0;      // sum of the group's best SADs; -1 when unavailable
    int32_t m_activity = 0;       // sum of the group's block activities; -1 when unavailable
    float m_ratio = 0.0f;         // m_activity / m_matchCost; -1 when unavailable
    int32_t m_groupMotion = 0;    // mean |mvx| + |mvy| over the group's blocks; -1 when unavailable
    int32_t m_meanMotion = 0;     // mean |mvx| + |mvy| over every block of the four fields
    int32_t m_chromaTexture = 0;  // texture of the group's chroma area; -1 when unavailable
};
