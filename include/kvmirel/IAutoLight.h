// The automatic-lighting filter's interface.
// A host finds it with QueryInterface(L"IAutoLight", ...) on the filter.
#pragma once

class IAutoLight {
  protected:
    ~IAutoLight() = default;
};
