// The display-mode handler's interface (no operations).
// A host finds it with QueryInterface(L"IDispModeHandler", ...) on the filter.
#pragma once

class IDispModeHandler {
  protected:
    ~IDispModeHandler() = default;
};
