// A minimal host built against an installed kvmirel: one frame in, one out.
#include <kvmirel/VXShell.h>

#include <cstdio>
#include <vector>

static int Deliver(void* context, CVideoFrame* frame) {
    ++*static_cast<int*>(context);
    VXSetEvent(frame->m_hFree);
    return 1;
}

int main() {
    const int w = 64, h = 48;
    VXShell* shell = CreateVXShell(nullptr, nullptr, 1);
    int delivered = 0;
    shell->SetCallback0(&delivered, &Deliver);
    FrameInfo info;
    info.m_width = info.m_pitch = info.m_outputWidth = w;
    info.m_height = info.m_outputHeight = h;
    info.m_bufferWidth = w;
    info.m_bufferHeight = h;
    info.m_paddedPitch = w + 32;
    info.m_paddedHeight = h + 32;
    if (!shell->SetFrameSize(w, h, w) || !shell->SetFrameInfo(info)) return 1;
    shell->Start();
    std::vector<uint8_t> picture(w * h * 3 / 2, 100);
    CVideoFrame frame;
    frame.m_picture.m_buffer = picture.data();
    frame.m_fourcc = frame.m_fourccOriginal = FOURCC_YV12;
    frame.m_startTime = 0;
    frame.m_stopTime = 400000;
    frame.m_info = info;
    shell->ProcessFrameConverted(&frame, false);
    shell->Drain();
    delete shell;
    std::printf("delivered %d\n", delivered);
    return delivered == 1 ? 0 : 1;
}
