// Seams of the super-resolution filter that exist only for tests.
// Process-wide; production code never sets them.
#pragma once

class CEngineThread;

namespace super_res_test_hooks {

// After the next `after` stage preparations on the output workers, the
// following `count` fail as if an allocation had failed.
void FailStagePreparations(int after, int count);

// Read by the filter, once per preparation.
bool TakeStagePreparationFailure();

// Called once, on the pipeline's engine thread, just before the next slot it
// numbers is deblocked, with that engine; then forgotten. Null: none.
typedef void (*NumberingHook)(void* context, const CEngineThread& engine);
void OnceBeforeNextNumbering(NumberingHook hook, void* context);

// Read by the pipeline, once per numbering.
void BeforeNumbering(const CEngineThread& engine);

}  // namespace super_res_test_hooks
