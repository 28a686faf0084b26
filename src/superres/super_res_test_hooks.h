// Seams of the super-resolution filter that exist only for tests.
// Process-wide; production code never sets them.
#pragma once

namespace super_res_test_hooks {

// The next `count` frames' stage preparations on the output workers fail as
// if an allocation had failed.
void FailNextStagePreparations(int count);

// Read by the filter.
bool TakeStagePreparationFailure();

}  // namespace super_res_test_hooks
