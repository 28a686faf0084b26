// The aspect stretcher's interface.
// A host finds it with QueryInterface(L"IKVMQ", ...) on the filter.
#pragma once

class IKVMQ {
  public:
    // Takes the geometry last given to SetGeometry and SetSourceSize for a
    // source of width x height (display proportions) and computes the crop
    // and the centre slope for the picture size of the chain. Before the
    // chain has a size the geometry waits for one; it is recomputed whenever
    // the picture size changes. 0 when the source size is not positive
    // (nothing changes), else 1.
    virtual int UpdateGeometry(int width, int height) = 0;
    // Target aspect aspectX:aspectY (each 1..65536), non-linear percent
    // 0..100 (0 switches the stretch off), crop percent 0..100 of the aspect
    // excess, balance -100..100 (-100: the whole crop from the top or left,
    // 100: from the bottom or right). Values are clamped to these ranges.
    // Takes effect at the next UpdateGeometry. Returns 1.
    virtual int SetGeometry(int aspectX, int aspectY, int percent, int cropPercent,
                            int balance) = 0;
    // The values last set (aspect 0:0 while the percent is 0). Null pointers
    // are skipped; 0 when any is null, else 1.
    virtual int GetGeometry(int* aspectX, int* aspectY, int* percent, int* cropPercent,
                            int* balance) = 0;
    // A source size that replaces the one given to UpdateGeometry, each
    // value on its own; -1 clears it. Values other than -1 and 1..65536 are
    // refused (0, nothing changes), else 1. Takes effect at the next
    // UpdateGeometry.
    virtual int SetSourceSize(int width, int height) = 0;
    // Accepted; no effect. Returns 1.
    virtual int Reserved(int a, int b, int c, int d) = 0;
    // Whether the stretch is active (the percent taken by the last
    // UpdateGeometry is not 0). 0 for a null pointer, else 1.
    virtual int IsNonLinear(bool* out) = 0;

  protected:
    ~IKVMQ() = default;
};
