// The stabiliser's interface.
// A host finds it with QueryInterface(L"IStabilizer2", ...) on the filter.
#pragma once

class IStabilizer2 {
  protected:
    ~IStabilizer2() = default;
};
