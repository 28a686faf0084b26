// Seams of the main processor that exist only for tests and benchmarks.
// Process-wide: they act on every CMirelProcess. Production code never sets
// them; the processor only reads them.
#pragma once

namespace mirel_test_hooks {

// The next `count` sizings fail as if an allocation had failed.
void FailNextSizings(int count);
// Called by every render worker (with its index) before it renders a job,
// and with -1 by a motion search run beside the frame path;
// null removes it.
void SetRenderHook(void (*hook)(int worker));
// Interpolated jobs are cross-faded instead of motion-compensated.
void SetRenderByBlending(bool on);
// The enhancement is sized by the first queued frame, enhanced or not.
void SetEagerEnhancementSizing(bool on);

// Read by the processor.
bool TakeSizingFailure();
using RenderHookFn = void (*)(int worker);
RenderHookFn RenderHook();
bool RenderByBlending();
bool EagerEnhancementSizing();

}  // namespace mirel_test_hooks
