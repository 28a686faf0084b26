// The allocations a CVideoFrame owns; kept out of the public header so that
// a host never sees (or frees) them.
#pragma once

#include <cstdint>

#include "kvmirel/CVideoFrame.h"
#include "platform/aligned_buffer.h"

struct CVideoFrameStorage {
    vxp::AlignedBuffer<uint8_t> picture;
    vxp::AlignedBuffer<uint8_t> reference;
    vxp::AlignedBuffer<uint8_t> source;
    vxp::AlignedBuffer<uint8_t> output;
    vxp::AlignedBuffer<FrameBlockRecord> blocks;
    bool padded = false;
    int32_t paddedPitch = 0;
    int32_t paddedHeight = 0;
};

// The two halves of CVideoFrame::CopyFrom for a padded record, for a caller
// that fills the reference picture on another thread: the times, the flags
// and the picture (and the source when asked), then the reference picture's
// interior from the same input. The reference's margins are left as they
// are; ExtendBorders rebuilds them before anything reads them.
void CopyFrameInput(CVideoFrame& dst, const CVideoFrame* src, bool withSource);
// CopyFrameInput without the picture (`picture` false), which the caller
// then copies in chunks of 16 picture rows (8 chroma rows): chunk k for
// every k below InputPictureChunks, on any threads at once, each writing
// only its own rows. The bytes are CopyFrameInput's.
void CopyFrameInput(CVideoFrame& dst, const CVideoFrame* src, bool withSource, bool picture);
int InputPictureChunks(const CVideoFrame& dst);
void CopyInputPictureChunk(CVideoFrame& dst, const CVideoFrame* src, int chunk);
void CopyFrameReference(CVideoFrame& dst, const CVideoFrame* src);
// CopyFrameReference in the chunks of CopyInputPictureChunk, with the same
// bytes: chunk k for every k below InputPictureChunks, on any threads at once.
void CopyFrameReferenceChunk(CVideoFrame& dst, const CVideoFrame* src, int chunk);
