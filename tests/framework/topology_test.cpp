/*
 * Checks how a machine is counted into logical processors, cores and packages, and how many
 * workers follow, against a table of made-up machines and then the real one. The fake platform
 * answers for whichever processor the thread is pinned to, so counting pins the thread to one
 * processor after another and reads its APIC id. The fake and the processor count override are
 * global and go in before counting starts. Counting must leave the thread's affinity as it was.
 */
#include "framework/topology.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

// A machine described by tables: vendor, leaves, the APIC id of each
// processor, and the affinity masks. Leaf 1 answers for the processor the
// thread is pinned to.
struct FakeCpu : vxp::ICpuPlatform {
    bool hasCpuId = true;
    char vendor[13] = "GenuineIntel";
    uint32_t maxLeaf = 4;
    bool hyperThreading = false;
    uint32_t logicalPerPackage = 1;  // leaf 1 EBX 16..23
    uint32_t coresMinusOne = 0;      // leaf 4 EAX 26..31
    std::map<int, uint32_t> apic;    // processor -> initial APIC id
    uint64_t processMask = 0, systemMask = 0, threadMask = 0;
    uint64_t refusePin = 0;  // processors that cannot be pinned to alone
    std::vector<uint64_t> pins;

    // r holds EAX, EBX, ECX and EDX in that order. A leaf above maxLeaf still returns true but
    // answers zeros, so success alone does not mean the leaf exists.
    bool CpuId(uint32_t leaf, uint32_t, uint32_t r[4]) override {
        if (!hasCpuId) return false;
        r[0] = r[1] = r[2] = r[3] = 0;
        if (leaf > maxLeaf) return true;
        if (leaf == 0) {
            r[0] = maxLeaf;
            // The vendor string is spread over EBX, EDX and ECX, hence the order 1, 3, 2.
            std::memcpy(&r[1], vendor, 4);
            std::memcpy(&r[3], vendor + 4, 4);
            std::memcpy(&r[2], vendor + 8, 4);
        } else if (leaf == 1) {
            // The lowest bit of the thread's mask picks the processor that answers: with mask
            // 0b0100 it is 2. A processor without an entry in apic answers with id 0.
            int cpu = 0;
            while (cpu < 64 && !(threadMask >> cpu & 1)) ++cpu;
            r[1] = apic[cpu] << 24 | (logicalPerPackage & 0xFF) << 16;
            r[3] = hyperThreading ? 1u << 28 : 0;
        } else if (leaf == 4) {
            r[0] = coresMinusOne << 26 | 1;
        }
        return true;
    }
    bool GetAffinityMasks(uint64_t* p, uint64_t* s) override {
        *p = processMask;
        *s = systemMask;
        return true;
    }
    bool SetThreadAffinity(uint64_t mask) override {
        // Refused attempts are recorded too. A mask is refused when nothing remains after taking
        // refusePin away: with refusePin 2, mask 2 fails but restoring mask 7 works.
        pins.push_back(mask);
        if ((mask & ~refusePin) == 0) return false;
        threadMask = mask;
        return true;
    }
    bool GetThreadAffinity(uint64_t* mask) override {
        *mask = threadMask;
        return true;
    }
    // n processors 0..n-1 with the given APIC ids.
    void Processors(std::vector<uint32_t> ids) {
        systemMask = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            apic[static_cast<int>(i)] = ids[i];
            systemMask |= uint64_t{1} << i;
        }
        processMask = systemMask;
        threadMask = systemMask;
    }
};

class Topology : public testing::Test {
  protected:
    void TearDown() override {
        // The installed pointer refers to this fixture's own member and would dangle once the
        // fixture is gone.
        vxp::SetCpuPlatform(nullptr);
        vxp::SetProcessorCountOverride(0);
    }
    FakeCpu cpu;
};

TEST(CpuIdQuery, FieldWidth) {
    // The width is the number of bits that tell so many values apart: 5 values need 3. The large
    // entries fit a width taken from the low 16 bits of the count minus one: 0 wraps to all ones
    // and gives 16, while 65537 leaves 0 and gives 0.
    const uint32_t table[][2] = {{1, 0}, {2, 1},   {3, 2},  {4, 2},      {5, 3},     {8, 3},
                                 {9, 4}, {256, 8}, {0, 16}, {65536, 16}, {65537, 0}, {65538, 1}};
    for (const auto& c : table) EXPECT_EQ(CCpuIdQuery::FieldWidth(c[0]), c[1]) << c[0];
}

TEST(CpuIdQuery, CoreAndPackageFields) {
    struct Case {
        uint32_t apic, cores, logicalPerCore, logicalPerPackage, core, package;
    };
    const Case cases[] = {
        // one core, two threads: bit 0 thread, no core bits
        {0x01, 1, 2, 2, 0x00, 0x00},
        {0x03, 1, 2, 2, 0x00, 0x02},
        // two cores, no threads: bit 0 is the core
        {0x01, 2, 1, 2, 0x01, 0x00},
        {0x05, 2, 1, 2, 0x01, 0x04},
        // four cores of two threads: bits 1..2 core, 3.. package
        {0x0B, 4, 2, 8, 0x02, 0x08},
        {0x17, 4, 2, 8, 0x06, 0x10},
        // more cores reported than logical processors: logical per core 0
        // makes both widths 16, and the fields are empty rather than undefined
        {0xFF, 4, 0, 2, 0x00, 0xFE},
        {0xFF, 0, 0, 0, 0x00, 0x00},
    };
    // Both fields keep their place in the id instead of being shifted down. For 0x17 (binary
    // 10111) with 4 cores of 2 threads, bits 1 and 2 give 0x06; 8 logical processors per package
    // clear the low 3 bits and leave 0x10.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apic);
        EXPECT_EQ(CCpuIdQuery::CoreIdOf(c.apic, c.cores, c.logicalPerCore), c.core);
        EXPECT_EQ(CCpuIdQuery::PackageIdOf(c.apic, c.logicalPerPackage), c.package);
    }
}

TEST_F(Topology, Machines) {
    struct Case {
        const char* name;
        void (*setup)(FakeCpu&);
        int processors;
        bool counted;  // CountCores succeeds
        uint32_t logical, cores, packages;
        uint32_t coreCount;
        // In these rows it equals the processor count, except that a single core with
        // hyper-threading gets one worker.
        unsigned workers;
    };
    const Case cases[] = {
        {"no identification instruction", [](FakeCpu& c) { c.hasCpuId = false; }, 4, false, 0, 0, 0,
         4, 4},
        {"leaf 0 reports nothing", [](FakeCpu& c) { c.maxLeaf = 0; }, 4, false, 0, 0, 0, 4, 4},
        {"foreign vendor",
         [](FakeCpu& c) {
             std::memcpy(c.vendor, "AuthenticAMD", 12);
             c.hyperThreading = true;
             c.logicalPerPackage = 2;
             c.Processors({0, 1});
         },
         2, false, 0, 0, 0, 2, 2},
        {"one core with hyper-threading",
         [](FakeCpu& c) {
             c.hyperThreading = true;
             c.logicalPerPackage = 2;
             c.Processors({0, 1});
         },
         2, true, 2, 1, 1, 1, 1},
        {"two cores without hyper-threading",
         [](FakeCpu& c) {
             // One logical processor per package is the default, which leaves no thread or core
             // bits, so ids 0 and 1 count as two packages of one core.
             c.Processors({0, 1});
         },
         2, true, 2, 2, 2, 2, 2},
        {"two cores with hyper-threading, leaf 4 present",
         [](FakeCpu& c) {
             c.hyperThreading = true;
             c.logicalPerPackage = 4;
             c.coresMinusOne = 1;
             // Four logical processors over two cores make two threads per core: bit 0 is the
             // thread and bit 1 the core, so ids 0 to 3 give core fields 0, 0, 2, 2 and package 0.
             c.Processors({0, 1, 2, 3});
         },
         4, true, 4, 2, 1, 2, 4},
        {"leaf 4 absent: one core assumed per package",
         [](FakeCpu& c) {
             c.maxLeaf = 3;
             c.hyperThreading = true;
             c.logicalPerPackage = 2;
             c.coresMinusOne = 7;  // never read
             c.Processors({0, 1});
         },
         2, true, 2, 1, 1, 1, 1},
        {"two packages of two hyper-threaded cores",
         [](FakeCpu& c) {
             c.hyperThreading = true;
             c.logicalPerPackage = 4;
             c.coresMinusOne = 1;
             c.Processors({0, 1, 2, 3, 4, 5, 6, 7});
         },
         8, true, 8, 4, 2, 4, 8},
        {"two single-core hyper-threaded packages",
         [](FakeCpu& c) {
             c.hyperThreading = true;
             c.logicalPerPackage = 2;
             c.Processors({0, 1, 2, 3});
         },
         4, true, 4, 2, 2, 2, 4},
        {"restricted affinity",
         [](FakeCpu& c) {
             c.hyperThreading = true;
             c.logicalPerPackage = 2;
             c.Processors({0, 1});
             // The process may not use all of the system's processors, so counting fails with zero
             // results, and the two workers come from the processor count.
             c.processMask = 1;
         },
         2, false, 0, 0, 0, 2, 2},
        {"one processor", [](FakeCpu& c) { c.Processors({0}); }, 1, true, 1, 1, 1, 1, 1},
        {"a processor that refuses pinning is skipped",
         [](FakeCpu& c) {
             c.Processors({0, 1, 2});
             // A mask, not an index: 2 refuses processor 1. Two processors are then counted, yet
             // the worker count stays at 3.
             c.refusePin = 2;
         },
         3, true, 2, 2, 2, 2, 3},
        {"top bit of the mask set",
         [](FakeCpu& c) {
             c.apic[0] = 0;
             c.apic[63] = 1;
             // Processors 0 and 63 with a gap between them: the walk has to pass over clear bits
             // and use 64-bit shifts to reach the last one.
             c.systemMask = c.processMask = c.threadMask = 1 | uint64_t{1} << 63;
         },
         2, true, 2, 2, 2, 2, 2},
        {"all 64 bits set",
         [](FakeCpu& c) {
             std::vector<uint32_t> ids;
             for (uint32_t i = 0; i < 64; ++i) ids.push_back(i);
             c.Processors(ids);
             c.hyperThreading = true;
             c.logicalPerPackage = 64;
             c.coresMinusOne = 31;
         },
         64, true, 64, 32, 1, 32, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu = FakeCpu();
        c.setup(cpu);
        const uint64_t ownMask = cpu.threadMask;
        vxp::SetCpuPlatform(&cpu);
        vxp::SetProcessorCountOverride(c.processors);

        // Preset to 99 to show that a failed count writes zeros.
        uint32_t logical = 99, cores = 99, packages = 99;
        EXPECT_EQ(CCpuIdQuery().CountCores(&logical, &cores, &packages), c.counted);
        EXPECT_EQ(logical, c.logical);
        EXPECT_EQ(cores, c.cores);
        EXPECT_EQ(packages, c.packages);
        EXPECT_EQ(cpu.threadMask, ownMask);

        CCpuTopology topology;
        EXPECT_EQ(topology.m_processorCount, c.processors);
        EXPECT_EQ(topology.m_coreCount, c.coreCount);
        EXPECT_EQ(topology.GetWorkerCount(), c.workers);
        EXPECT_EQ(cpu.threadMask, ownMask);
        // Rows that fail before pinning leave the list empty; in the others the last pin must be
        // the restoring one.
        if (!cpu.pins.empty()) {
            EXPECT_EQ(cpu.pins.back(), ownMask);
        }
    }
}

TEST_F(Topology, OwnAffinityNarrowerThanTheProcessIsRestored) {
    cpu.hyperThreading = true;
    cpu.logicalPerPackage = 2;
    cpu.Processors({0, 1, 2, 3});
    cpu.threadMask = 0b0100;  // this thread alone was narrowed
    vxp::SetCpuPlatform(&cpu);
    uint32_t logical = 0, cores = 0, packages = 0;
    EXPECT_TRUE(CCpuIdQuery().CountCores(&logical, &cores, &packages));
    EXPECT_EQ(logical, 4u);
    // Four pins to single processors and one to restore; without the last, the thread would stay
    // on processor 3. All four are counted although the thread itself was confined to one.
    ASSERT_EQ(cpu.pins.size(), 5u);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(cpu.pins[j], uint64_t{1} << j);
    EXPECT_EQ(cpu.pins[4], 0b0100u);
    EXPECT_EQ(cpu.threadMask, 0b0100u);
}

TEST(TopologyOnThisMachine, WorkerCountAndAffinityUntouched) {
    uint64_t before = 0, after = 0;
    bool known = vxp::CpuPlatform().GetThreadAffinity(&before);
    CCpuTopology topology;
    EXPECT_EQ(topology.m_processorCount, vxp::GetProcessorCount());
    // The real layout is unknown here, so an exact worker count is checked just for other vendors;
    // otherwise it is bounded by 1 and the processor count.
    if (!topology.m_cpuId.IsGenuineIntel()) {
        EXPECT_EQ(topology.GetWorkerCount(), unsigned(vxp::GetProcessorCount()));
    }
    EXPECT_GE(topology.GetWorkerCount(), 1u);
    EXPECT_LE(topology.GetWorkerCount(), unsigned(vxp::GetProcessorCount()));
    if (known) {
        ASSERT_TRUE(vxp::CpuPlatform().GetThreadAffinity(&after));
        EXPECT_EQ(after, before);
    }
}

}  // namespace
