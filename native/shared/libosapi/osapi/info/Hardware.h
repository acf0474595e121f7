#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace osapi::info {

/// One processor socket.
struct Processor {
    std::string id; ///< "CPU0", "CPU1", … in order of first appearance
    std::string model;
    std::string vendor; ///< "Intel" and "AMD" for the two common vendor ids
    std::optional<std::int64_t> physicalCores;
    std::optional<std::int64_t> virtualCores;
    std::optional<std::uint64_t> maxFrequency; ///< Hz
    std::optional<std::uint64_t> minFrequency; ///< Hz
    std::uint64_t cacheL1 = 0; ///< bytes of the socket's distinct caches of each level
    std::uint64_t cacheL2 = 0;
    std::uint64_t cacheL3 = 0;
};

/// Where the processor list and the per-processor directories are read.
struct ProcessorSources {
    std::string cpuInfoPath = "/proc/cpuinfo";
    std::string cpuDirectory = "/sys/devices/system/cpu";
};

/// The machine's hardware identity (DMI), CPU model, frequency scaling and sockets.
struct Hardware {
    std::string chassisVendor;
    std::string boardVendor;
    std::string chassisSerial;
    std::string boardSerial;
    std::string productName;
    std::string productSerial;
    std::string systemVendor;
    std::string cpuModel;
    std::string scalingGovernor;
    std::uint64_t scalingMinFrequency = 0; ///< Hz
    std::uint64_t scalingMaxFrequency = 0; ///< Hz
    std::vector<Processor> processors;
};

} // namespace osapi::info
