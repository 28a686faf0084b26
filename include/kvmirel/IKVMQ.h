// The aspect stretcher's interface.
// A host finds it with QueryInterface(L"IKVMQ", ...) on the filter.
#pragma once

class IKVMQ {
  protected:
    ~IKVMQ() = default;
};
