// Costs of the hand-overs every filter pays per frame or per pass.
#include <benchmark/benchmark.h>

#include "framework/worker_thread.h"
#include "platform/platform.h"

namespace {

void EventSetWait(benchmark::State& state) {
    VXEVENT e = vxp::CreateEvent(false);
    for (auto _ : state) {
        vxp::SetEvent(e);
        vxp::WaitForEvent(e, vxp::kInfinite);
    }
    vxp::CloseEvent(e);
}
BENCHMARK(EventSetWait);

uint32_t IdleWorker(void* arg) {
    return static_cast<CWorkerThread*>(arg)->RunPoolLoop([](void*) {}, nullptr);
}

// One empty fork-join pass over N workers: the overhead a pool adds per pass.
void ForkJoinPass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto* workers = new CWorkerThread[n];
    for (int i = 0; i < n; ++i) workers[i].Start(&IdleWorker, &workers[i]);
    for (auto _ : state) RunForkJoinPass(workers, n);
    delete[] workers;
}
BENCHMARK(ForkJoinPass)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
