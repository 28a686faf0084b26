// The wavelet shrinkage denoiser on 1920x1080 frames (forward transform,
// shrinkage and inverse of the luma and both chroma planes, then deringing):
// one worker, eight workers each with its own denoiser and frame, and one
// frame whose stages' rows are shared by a team of 2, 3, 4 or 8 members (as a
// lane of the wavelet team runs it). For example, from the build tree:
//     kvmirel_bench --benchmark_filter=WaveletDenoiser --benchmark_min_time=3
// (taskset -c N pins the one-worker case to one processor).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "denoise/wavelet_denoiser.h"
#include "framework/worker_thread.h"

namespace {

constexpr int kW = 1920, kH = 1088;  // the buffer size of a 1080-line picture

struct Job {
    std::vector<uint8_t> y, u, v, saved, noise;
    std::vector<int16_t> residual;
    CWaveletDenoiser denoiser;
    explicit Job(int members = 1)
        : y(size_t(kW) * kH),
          u(y.size() / 4),
          v(y.size() / 4),
          saved(y.size()),
          noise(y.size(), 3),
          residual(y.size()) {
        std::mt19937 rng(1);
        for (int i = 0; i < kH; ++i)
            for (int x = 0; x < kW; ++x)
                y[size_t(i) * kW + x] =
                    static_cast<uint8_t>(60 + (x * 120) / kW +
                                         30 * std::sin(x * 0.05) * std::cos(i * 0.03) + rng() % 20);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(120 + rng() % 16);
            v[i] = static_cast<uint8_t>(130 + rng() % 16);
        }
        denoiser.SetSize(kW, kH, members);
        denoiser.m_lumaSigma = 10.0f;
    }
    void Run(CWorkerTeam* team = nullptr) {
        denoiser.Process({y.data(), u.data(), v.data(), residual.data(), saved.data()},
                         noise.data(), team);
    }
};

void BM_WaveletDenoiser1080p(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<Job>> jobs;
    for (int i = 0; i < workers; ++i) jobs.push_back(std::make_unique<Job>());
    // One frame each before timing: the planes' first touch (the system
    // maps their pages on first write) is not part of a frame's cost.
    for (auto& j : jobs) j->Run();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 1; i < workers; ++i) threads.emplace_back([&, i] { jobs[i]->Run(); });
        jobs[0]->Run();
        for (auto& t : threads) t.join();
    }
    state.counters["fps"] =
        benchmark::Counter(double(workers) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WaveletDenoiser1080p)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WaveletDenoiser1080pShared(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    CWorkerTeam team(members - 1);
    Job job(team.Members());
    job.Run(&team);
    for (auto _ : state) job.Run(&team);
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WaveletDenoiser1080pShared)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
