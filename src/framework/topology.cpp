/*
 * Identifies the processor through CPUID leaves and derives how many render workers to run.
 * Constructing CCpuTopology runs Detect, which on Intel has CountCores pin the calling thread to
 * each processor in turn, read its APIC id there, mask out the core and package bits and count the
 * distinct values. When that fails, the core count falls back to the platform's processor count,
 * and GetWorkerCount then returns that count unchanged.
 */
#include "framework/topology.h"

#include <cstring>

bool CCpuIdQuery::Leaf(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) const {
    // InitialApicId and LogicalPerPackage ignore the result, so the registers need a defined value
    // even when the query writes nothing.
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    return vxp::CpuPlatform().CpuId(leaf, subleaf, regs);
}

uint32_t CCpuIdQuery::MaxLeaf() const {
    uint32_t r[4];
    return Leaf(0, 0, r) ? r[0] : 0;
}

bool CCpuIdQuery::IsGenuineIntel() const {
    uint32_t r[4];
    if (!Leaf(0, 0, r) || r[0] == 0) return false;
    char vendor[12];
    std::memcpy(vendor, &r[1], 4);      // EBX
    std::memcpy(vendor + 4, &r[3], 4);  // EDX
    std::memcpy(vendor + 8, &r[2], 4);  // ECX
    return std::memcmp(vendor, "GenuineIntel", 12) == 0;
}

bool CCpuIdQuery::HasHyperThreading() const {
    uint32_t r[4];
    return Leaf(1, 0, r) && (r[3] >> 28 & 1) != 0;
}

uint32_t CCpuIdQuery::LogicalPerPackage() const {
    if (!HasHyperThreading()) return 1;
    uint32_t r[4];
    Leaf(1, 0, r);
    return r[1] >> 16 & 0xFF;
}

uint32_t CCpuIdQuery::CoresPerPackage() const {
    // Leaf 4 may be read only when the highest leaf is at least 4.
    if (!HasHyperThreading() || MaxLeaf() <= 3) return 1;
    uint32_t r[4];
    Leaf(4, 0, r);
    // The field holds the count less one: 3 means 4 cores.
    return (r[0] >> 26 & 0x3F) + 1;
}

uint32_t CCpuIdQuery::InitialApicId() const {
    uint32_t r[4];
    Leaf(1, 0, r);
    return r[1] >> 24 & 0xFF;
}

uint32_t CCpuIdQuery::FieldWidth(uint32_t n) {
    // For n = 6, top is 5 (binary 101) and the width 3; n = 1 needs no bits.
    uint32_t top = (n - 1) & 0xFFFF;
    uint32_t width = 0;
    while (top) {
        ++width;
        top >>= 1;
    }
    return width;
}

// Shifts of 8 or more clear an 8-bit field; done in 64 bits so that the
// widest fields (16 + 16, when a table reports more cores than logical
// processors) stay defined.
static uint32_t Field8(uint32_t shift) {
    return static_cast<uint32_t>((uint64_t{255} << shift) & 0xFF);
}

uint32_t CCpuIdQuery::CoreIdOf(uint32_t apicId, uint32_t coresPerPackage, uint32_t logicalPerCore) {
    uint32_t low = FieldWidth(logicalPerCore);
    // The bits stay in place. With 4 cores of 2 threads, low is 1 and the mask 0xFE ^ 0xF8 = 0x06,
    // so APIC id 13 gives core 4; PackageIdOf with 8 logical processors gives 8.
    uint32_t mask = Field8(low) ^ Field8(FieldWidth(coresPerPackage) + low);
    return apicId & mask & 0xFF;
}

uint32_t CCpuIdQuery::PackageIdOf(uint32_t apicId, uint32_t logicalPerPackage) {
    return apicId & Field8(FieldWidth(logicalPerPackage));
}

bool CCpuIdQuery::CountCores(uint32_t* logicalCount, uint32_t* coreCount,
                             uint32_t* packageCount) const {
    uint32_t dummy[3];
    if (!logicalCount) logicalCount = &dummy[0];
    if (!coreCount) coreCount = &dummy[1];
    if (!packageCount) packageCount = &dummy[2];
    *logicalCount = *coreCount = *packageCount = 0;
    if (!IsGenuineIntel()) return false;

    vxp::ICpuPlatform& cpu = vxp::CpuPlatform();
    uint64_t processMask = 0, systemMask = 0, ownMask = 0;
    if (!cpu.GetAffinityMasks(&processMask, &systemMask) || processMask != systemMask) return false;
    // Without the thread's own mask it could not be put back as it was.
    if (!cpu.GetThreadAffinity(&ownMask)) return false;

    const uint32_t logicalPerPackage = LogicalPerPackage();
    const uint32_t coresPerPackage = CoresPerPackage();
    // The divisor is at least 1. A quotient of 0 makes FieldWidth return 16, which empties the
    // core mask.
    const uint32_t logicalPerCore = logicalPerPackage / coresPerPackage;

    // One entry per bit of the 64-bit mask: every bit is visited once,
    // the top one included.
    uint32_t coreIds[64], packageIds[64];
    uint32_t visited = 0;
    for (int j = 0; j < 64; ++j) {
        uint64_t bit = uint64_t{1} << j;
        if (!(systemMask & bit)) continue;
        if (!cpu.SetThreadAffinity(bit)) continue;
        // Gives the scheduler a chance to move the thread before the APIC id is read.
        vxp::Sleep(0);
        uint32_t apic = InitialApicId();
        coreIds[visited] = CoreIdOf(apic, coresPerPackage, logicalPerCore);
        packageIds[visited] = PackageIdOf(apic, logicalPerPackage);
        ++visited;
    }
    cpu.SetThreadAffinity(ownMask);
    vxp::Sleep(0);

    *logicalCount = visited;
    // Also taken when no processor accepted the pin: logicalCount is then 0, with one core and one
    // package.
    if (visited < 2) {
        *coreCount = *packageCount = 1;
        return true;
    }
    uint32_t cores = 0, packages = 0;
    for (uint32_t i = 0; i < visited; ++i) {
        bool newCore = true, newPackage = true;
        for (uint32_t k = 0; k < i; ++k) {
            // Core bits repeat from package to package, so both parts are compared together.
            // Threads of one core differ only in bits already masked off and count once.
            if ((coreIds[k] | packageIds[k]) == (coreIds[i] | packageIds[i])) newCore = false;
            if (packageIds[k] == packageIds[i]) newPackage = false;
        }
        cores += newCore;
        packages += newPackage;
    }
    *coreCount = cores;
    *packageCount = packages;
    return true;
}

CCpuTopology::CCpuTopology() : m_coreCount(0), m_processorCount(0) { Detect(); }

int CCpuTopology::Detect() {
    m_processorCount = vxp::GetProcessorCount();
    if (!m_cpuId.IsGenuineIntel()) {
        m_coreCount = static_cast<uint32_t>(m_processorCount);
        return m_processorCount;
    }
    uint32_t logical = 0, cores = 0, packages = 0;
    bool ok = m_cpuId.CountCores(&logical, &cores, &packages);
    m_coreCount = ok ? cores : static_cast<uint32_t>(m_processorCount);
    return ok ? 1 : 0;
}

unsigned CCpuTopology::GetWorkerCount() const {
    // One core with 4 processors gives 1 worker; 2 cores with 4 give 4.
    if (m_coreCount == 1 && static_cast<int64_t>(m_coreCount) < m_processorCount) return 1;
    return static_cast<unsigned>(m_processorCount);
}
