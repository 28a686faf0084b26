// Test seam: runs one stage of the automatic-lighting engine on its working
// pictures and reads or sets the state between stages, so that each stage
// can be compared on its own with a model of its arithmetic. Only tests
// include this.
#pragma once

#include <cstdint>

#include "light/auto_light_engine.h"

struct AutoLightEngineTestAccess {
    using E = CAutoLightEngine;

    // The view copied into the padded working picture, as Process does.
    static void Load(E& e, const CFrameView& view) { e.CopyIn(view); }
    static CFrameBufferYUV420& In(E& e) { return *e.m_in; }
    static CFrameBufferYUV420& Out(E& e) { return *e.m_out; }
    static int W16(const E& e) { return e.m_alignedWidth; }
    static int H16(const E& e) { return e.m_alignedHeight; }

    struct Global {
        int32_t meanLuma, darkMean, brightMean, highlightMean, exposure;
        float liftGain;
    };
    static void MeasureLuma(E& e) {
        e.m_processRect = vxp::Rect{0, 0, e.m_alignedWidth, e.m_alignedHeight};
        e.MeasureLuma();
    }
    static Global GetGlobal(const E& e) {
        return {e.m_meanLuma,      e.m_darkMean, e.m_brightMean,
                e.m_highlightMean, e.m_exposure, e.m_liftGain};
    }
    static void SetGlobal(E& e, const Global& g) {
        e.m_meanLuma = g.meanLuma;
        e.m_darkMean = g.darkMean;
        e.m_brightMean = g.brightMean;
        e.m_highlightMean = g.highlightMean;
        e.m_exposure = g.exposure;
        e.m_liftGain = g.liftGain;
    }
    // The strength the tile tables of the frame use.
    static void SetFrameStrength(E& e, int s) { e.m_frameStrength = s; }

    // Tile tables: m_newLuts from m_in's luma, then the blend into m_tileLuts.
    static void BuildTileTables(E& e) { e.RunPhase(E::kTileTables); }
    static uint8_t* NewLuts(E& e) { return e.m_newLuts.data(); }
    static uint8_t* TileLuts(E& e) { return e.m_tileLuts.data(); }
    static void SmoothTileLuts(E& e) { e.SmoothTileLuts(); }

    // m_out luma from m_in luma through m_tileLuts: every pixel, or (fast)
    // the even rows and columns of every block, then the fast pipeline's
    // fill of the others.
    static void Apply(E& e, bool even) { e.RunPhase(even ? E::kApplyEven : E::kApply); }
    static void Upsample(E& e) { e.RunPhase(E::kUpsample); }

    // m_out chroma from m_in chroma and the luma change, with the chroma
    // tables of the given internal strength.
    static void CompensateChroma(E& e, int strength) {
        e.BuildContrastTables(strength);
        e.RunPhase(E::kChroma);
    }

    static void TemporalDenoise(E& e) { e.TemporalDenoise(); }
    static bool HistoryValid(const E& e) { return e.m_historyValid; }
    static uint8_t* HistoryY(E& e) { return e.m_historyY.data(); }
    static uint8_t* HistoryU(E& e) { return e.m_historyU.data(); }
    static uint8_t* HistoryV(E& e) { return e.m_historyV.data(); }
    // The motion pass's records of the last denoised frame, one per 16 x 16
    // block: the searched vectors, best SADs and activities.
    static const BlockMotionRecord* MotionBlocks(const E& e) { return e.m_search.m_pBlocks; }
    static int BlocksAcross(const E& e) { return e.m_search.m_blocksAcross; }
    static int BlocksDown(const E& e) { return e.m_search.m_blocksDown; }

    // m_out luma = the 3x3 smoothing of m_in luma, then m_in luma sharpened
    // against it.
    static void PreSmoothAndSharpen(E& e) {
        e.RunPhase(E::kPreSmooth);
        e.RunPhase(E::kSharpen);
    }

    static void ReseedAfterReset(E& e) { e.ReseedAfterReset(); }
    static int TileSize(const E& e) { return e.m_tileSize; }
};
