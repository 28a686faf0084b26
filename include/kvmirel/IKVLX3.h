// The skin-protected contrast and saturation filter's interface.
// A host finds it with QueryInterface(L"IKVLX3", ...) on the filter.
#pragma once

class IKVLX3 {
  protected:
    ~IKVLX3() = default;
};
