// The main processor's per-frame helpers that live in their own files, by
// the names the processor uses for them.
#pragma once

#include <cstdint>

#include "kernels/motion_search.h"
#include "kvmirel/CVideoFrame.h"
#include "mainproc/content_analyzer.h"
#include "mainproc/detail_smoother.h"
#include "mainproc/frame_interpolator.h"
#include "mainproc/linear_blend.h"

using MirelContentAnalyzer = CContentAnalyzer;
using MirelDetailSmoother = CDetailSmoother;
using MirelFrameInterpolator = CFrameInterpolator;
