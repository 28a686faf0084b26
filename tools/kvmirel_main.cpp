// Placeholder host: proves the shared library loads and its event API works.
#include <cstdio>

#include "kvmirel/VXTypes.h"

int main() {
    if (VXSetEvent(nullptr) != 0) return 1;
    std::fprintf(stderr, "kvmirel: library loaded\n");
    return 0;
}
