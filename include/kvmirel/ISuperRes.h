// The super-resolution filter's interface.
// A host finds it with QueryInterface(L"ISuperRes", ...) on the filter.
#pragma once

class ISuperRes {
  protected:
    ~ISuperRes() = default;
};
