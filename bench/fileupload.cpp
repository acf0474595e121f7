// A chunked upload of a generated archive (files of incompressible bytes) to the loopback test
// monitoring server at the default chunk size: throughput over the wire, and the growth of the
// peak resident set during the upload, which must stay near the chunk buffer plus one message
// copy, not follow the archive. The server runs in this process: its transient buffers of one
// request are part of the figure; it keeps no bodies.

#include "../native/shared/libsupportalert/test/ReportTestSupport.h"

#include <agent/communication/FileUploadJob.h>
#include <monitoringserver/FileUploadStandIn.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using agent::communication::FileUploadJob;

constexpr std::int32_t DEFAULT_CHUNK = 524288;
constexpr int FILES = 8;

/// A kilobyte figure of /proc/self/status ("VmRSS", "VmHWM").
std::int64_t statusKb(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoll(line.substr(key.size() + 1));
        }
    }
    return -1;
}

/// Lets VmHWM start again from the current resident set.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct UploadRig {
    explicit UploadRig(std::size_t total)
    {
        // Incompressible, so that the archive is as large as its sources.
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        std::vector<char> block(1 << 20);
        for (int f = 0; f < FILES; ++f) {
            const fs::path path = scratch.path() / ("fixture" + std::to_string(f) + ".bin");
            std::ofstream out(path, std::ios::binary);
            for (std::size_t written = 0; written < total / FILES; written += block.size()) {
                for (char& c : block) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    c = static_cast<char>(x);
                }
                out.write(block.data(), static_cast<std::streamsize>(
                                            std::min(block.size(), total / FILES - written)));
            }
            files.push_back(path.string());
        }
        standIn.setKeepBytes(false);
    }

    pathtest::ScratchDirectory scratch;
    std::vector<std::string> files;
    reporttest::ReportHarness harness{scratch.path(),
                                      testserver::TestMonitoringServer::Options{.keepBodies = false}};
    testserver::fileupload::FileUploadStandIn standIn{harness.server};
};

void BM_UploadGeneratedArchive(benchmark::State& state)
{
    const auto total = static_cast<std::size_t>(state.range(0));
    UploadRig rig(total);
    std::int64_t growthKb = 0;
    std::uint64_t wireBytes = 0;
    for (auto _ : state) {
        rig.standIn.clear();
        rig.harness.server.clearRequests();
        const std::int64_t before = statusKb("VmRSS");
        resetPeak();
        FileUploadJob job(rig.harness.agentObject.get(), 1, 1,
                          PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER, 1, DEFAULT_CHUNK);
        for (std::size_t i = 0; i < rig.files.size(); ++i) {
            job.addFile(rig.files[i], "fixture" + std::to_string(i) + ".bin");
        }
        job.start(false);
        if (!job.waitFinished(std::chrono::minutes(10)) || !job.succeeded()) {
            state.SkipWithError("the upload failed");
            break;
        }
        growthKb = std::max(growthKb, statusKb("VmHWM") - before);
        wireBytes = rig.standIn.acceptedBytes();
        const auto chunks = rig.standIn.chunks();
        if (chunks.empty() || chunks.back().md5Total != rig.standIn.acceptedDigest()) {
            state.SkipWithError("the digests do not match");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(wireBytes) * state.iterations());
    state.counters["peakRssGrowthMiB"] = static_cast<double>(growthKb) / 1024.0;
    state.counters["chunkMiB"] = DEFAULT_CHUNK / 1048576.0;
    state.counters["archiveMiB"] = static_cast<double>(wireBytes) / 1048576.0;
}
// The 8 MiB case is the test run's smoke case (bench/CMakeLists.txt); 200 MiB is the figure.
BENCHMARK(BM_UploadGeneratedArchive)
    ->Arg(8 << 20)
    ->Arg(200 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
