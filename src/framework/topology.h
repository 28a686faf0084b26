// Processor topology: how many render workers to run. The platform's count,
// except on one physical core with several logical processors, where a
// single worker is used.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The processor-identification instruction, through vxp::CpuPlatform() so
// that tests can feed fixed tables.
class CCpuIdQuery {
  public:
    virtual ~CCpuIdQuery() = default;

    // Highest standard leaf; 0 when the instruction is not available.
    uint32_t MaxLeaf() const;
    bool IsGenuineIntel() const;
    bool HasHyperThreading() const;
    uint32_t LogicalPerPackage() const;
    uint32_t CoresPerPackage() const;
    // For the processor the calling thread runs on.
    uint32_t InitialApicId() const;

    // Bits needed for the values 0 .. n-1 (n taken modulo 65536; 0 counts
    // as 65536).
    static uint32_t FieldWidth(uint32_t n);
    static uint32_t CoreIdOf(uint32_t apicId, uint32_t coresPerPackage, uint32_t logicalPerCore);
    static uint32_t PackageIdOf(uint32_t apicId, uint32_t logicalPerPackage);

    // Visits every processor of the system mask pinned in turn. False (all
    // outputs 0) off Intel or when the process may not run on every
    // processor. The calling thread's own affinity is restored exactly.
    bool CountCores(uint32_t* logicalCount, uint32_t* coreCount, uint32_t* packageCount) const;

  private:
    bool Leaf(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) const;
};

class CCpuTopology {
  public:
    CCpuTopology();
    virtual ~CCpuTopology() = default;

    // Non-Intel: the processor count. Intel: CountCores' success flag.
    int Detect();
    unsigned GetWorkerCount() const;

    uint32_t m_coreCount;
    int32_t m_processorCount;
    CCpuIdQuery m_cpuId;
};
