/*
 * Keeps one pending engine hook and one countdown of simulated failures in process-wide variables
 * under g_lock. Each setter also raises an atomic flag, and the matching reader tests that flag
 * first, so an unarmed call returns without taking the lock.
 */
#include "superres/super_res_test_hooks.h"

#include <atomic>
#include <mutex>

namespace super_res_test_hooks {
namespace {
std::mutex g_lock;
int g_after = 0, g_count = 0;
std::atomic<bool> g_armed{false};  // keeps the lock off the frame path
NumberingHook g_numberingHook = nullptr;
void* g_numberingContext = nullptr;
std::atomic<bool> g_numberingArmed{false};
}  // namespace

void OnceBeforeNextNumbering(NumberingHook hook, void* context) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_numberingHook = hook;
    g_numberingContext = context;
    g_numberingArmed.store(hook != nullptr);
}

void BeforeNumbering(const CEngineThread& engine) {
    if (!g_numberingArmed.load(std::memory_order_relaxed)) return;
    NumberingHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        hook = g_numberingHook;
        context = g_numberingContext;
        g_numberingHook = nullptr;
        g_numberingArmed.store(false);
    }
    // Called after the lock is released, so the hook may arm a successor through
    // OnceBeforeNextNumbering without deadlocking on g_lock.
    if (hook) hook(context, engine);
}

void FailStagePreparations(int after, int count) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_after = after;
    g_count = count;
    g_armed.store(count > 0);
}

bool TakeStagePreparationFailure() {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_count <= 0) return false;
    // With after = 2 and count = 1, two calls answer false, the third true, and later ones false
    // through the g_count test.
    if (g_after > 0) {
        --g_after;
        return false;
    }
    --g_count;
    return true;
}

}  // namespace super_res_test_hooks
