// Seams of the super-resolution filter that exist only for tests.
// Process-wide; production code never sets them.
#pragma once

namespace super_res_test_hooks {

// After the next `after` stage preparations on the output workers, the
// following `count` fail as if an allocation had failed.
void FailStagePreparations(int after, int count);

// Read by the filter, once per preparation.
bool TakeStagePreparationFailure();

}  // namespace super_res_test_hooks
