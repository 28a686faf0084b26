// The super-resolution filter's interface.
// A host finds it with QueryInterface(L"ISuperRes", ...) on the filter.
#pragma once

class ISuperRes {
  public:
    // Takes effect with the next frame. Enabling the first time sizes the
    // filter from the last FrameInfo; 0 (and still off) when that fails.
    virtual int SetEnable(bool on) = 0;
    // Output picture size (even, 16..8192 each way) and grid factor (2).
    // 0 for sizes outside that range; otherwise 1.
    virtual int SetOutputSize(int width, int height, int scale) = 0;
    // 1..8: more frames fused with each other as the level rises; any other
    // value is stored and acts as 6.
    virtual int SetLevel(int level) = 0;
    // 0..255 (clamped): deblocking, sharpening and detail strength.
    virtual int SetStrength(int strength) = 0;

  protected:
    ~ISuperRes() = default;
};
