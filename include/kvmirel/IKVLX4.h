// The double-precision contrast filter's interface.
// A host finds it with QueryInterface(L"IKVLX4", ...) on the filter.
#pragma once

class IKVLX4 {
  protected:
    ~IKVLX4() = default;
};
