#include "superres/super_res_test_hooks.h"

#include <atomic>

namespace super_res_test_hooks {
namespace {
std::atomic<int> g_failPreparations{0};
}  // namespace

void FailNextStagePreparations(int count) { g_failPreparations = count; }

bool TakeStagePreparationFailure() {
    int n = g_failPreparations.load();
    while (n > 0)
        if (g_failPreparations.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

}  // namespace super_res_test_hooks
