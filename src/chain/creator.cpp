/*
 * C-linkage factory that hands the host a new shell.
 */
#include "kvmirel/VXShell.h"

extern "C" KVMIREL_API VXShell* CreateVXShell(void* ignored, int* result, int workerCount) {
    VXShell* shell = new VXShell(ignored, workerCount);
    // Left unwritten when construction throws.
    if (result) *result = 0;
    return shell;
}
