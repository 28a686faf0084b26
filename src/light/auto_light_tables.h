// Constant tables of the automatic-lighting engine, built once per process
// on first use and read-only afterwards, so engines of several shells can
// share them.
#pragma once

#include <cstdint>

namespace kvlx {

// 65536 entries: entry 0 is 1, entry n is trunc(sqrt(n)).
const uint8_t* SqrtTable();

}  // namespace kvlx
