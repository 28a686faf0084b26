/*
 * Keeps four process-wide atomics that are set through one group of functions and read through
 * another, so a setting can change while other threads read it.
 */
#include "mainproc/mirel_test_hooks.h"

#include <atomic>

namespace mirel_test_hooks {
namespace {
std::atomic<int> g_failSizings{0};
std::atomic<RenderHookFn> g_renderHook{nullptr};
std::atomic<bool> g_blendOnly{false};
std::atomic<bool> g_eagerEnhancement{false};
}  // namespace

void FailNextSizings(int count) { g_failSizings = count; }
void SetRenderHook(RenderHookFn hook) { g_renderHook = hook; }
void SetRenderByBlending(bool on) { g_blendOnly = on; }
void SetEagerEnhancementSizing(bool on) { g_eagerEnhancement = on; }

bool TakeSizingFailure() {
    // A failed exchange reloads n, so concurrent callers never take the same count: after
    // FailNextSizings(2), two calls return true and the next returns false.
    int n = g_failSizings.load();
    while (n > 0)
        if (g_failSizings.compare_exchange_weak(n, n - 1)) return true;
    return false;
}
RenderHookFn RenderHook() { return g_renderHook.load(); }
bool RenderByBlending() { return g_blendOnly.load(); }
bool EagerEnhancementSizing() { return g_eagerEnhancement.load(); }

}  // namespace mirel_test_hooks
