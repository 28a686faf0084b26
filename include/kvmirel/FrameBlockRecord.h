// Per-16x16-block motion records carried by every CVideoFrame.
#pragma once

#include <cstdint>

// The motion of one output position: offsets in 1/65536 pixel into A and B.
struct VectorPair {
    int32_t m_ax;
    int32_t m_ay;
    int32_t m_bx;
    int32_t m_by;
};

// One record per grid block. History records use the first view, output job
// records the second; no record is ever used both ways. Default-constructed
// records are all zero.
struct FrameBlockRecord {
    struct HistoryView {
        int32_t m_forwardSad;
        int32_t m_backwardSad;
        int32_t m_forwardVector[2];   // x, y in whole pixels
        int32_t m_backwardVector[2];  // x, y in whole pixels
    };
    struct WorkspaceView {
        VectorPair m_forwardPair;
        VectorPair m_backwardPair;
        int32_t m_blockSad;
        int32_t m_forwardPairSad;
        int32_t m_backwardPairSad;
        int32_t m_forwardHits;
        int32_t m_backwardHits;
        int32_t m_roughness;
        int32_t m_blockClass;
        int32_t m_refineFlags;
        const VectorPair* m_blockPair;
        const VectorPair* m_subblockPairs[16];  // Z order
        int32_t m_subblockCosts[16];
    };
    union {
        HistoryView m_history;
        WorkspaceView m_workspace;
    };

    FrameBlockRecord() : m_workspace{} {}
};
