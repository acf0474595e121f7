// Text files of a support archive pass through the masking line filter while the archive is
// read: a generated 16 MiB agent log (one line in eight carries a secret) read through
// openMaskedFile, beside a plain read of the same file.

#include <agent/module/detail/SupportArchiveLineProcessingFilter.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class LogFixture {
public:
    LogFixture()
    {
        char pattern[] = "/tmp/zq_bench_masking_XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) {
            ::close(fd);
        }
        m_path = pattern;
        std::ofstream out(m_path, std::ios::binary);
        const std::string lines[] = {
            "2026-12-15 12:00:00.000 UTC [0001abcd] info    [native] sub-path sender cycle done, "
            "12 paths, 3 messages\n",
            "2026-12-15 12:00:00.100 UTC [0001abcd] config  [native] tenanttoken="
            "abcdefghijklmnopqrstuvwxyz0123 server=https://example.invalid/communication\n",
        };
        std::size_t written = 0;
        for (int i = 0; written < m_size; ++i) {
            const std::string& line = lines[i % 8 == 0 ? 1 : 0];
            out << line;
            written += line.size();
        }
    }
    ~LogFixture() { std::remove(m_path.c_str()); }

    const std::string& path() const { return m_path; }
    std::size_t size() const { return m_size; }

private:
    std::string m_path;
    std::size_t m_size = 16 << 20;
};

LogFixture& fixture()
{
    static LogFixture log;
    return log;
}

void drain(std::istream& in, benchmark::State& state)
{
    std::vector<char> chunk(16 * 1024);
    std::size_t total = 0;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        total += static_cast<std::size_t>(in.gcount());
    }
    benchmark::DoNotOptimize(total);
    if (total == 0) {
        state.SkipWithError("nothing read");
    }
}

void maskedRead(benchmark::State& state)
{
    for (auto _ : state) {
        auto stream = agent::module::detail::openMaskedFile(fixture().path(), -1);
        drain(*stream, state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().size()));
}
BENCHMARK(maskedRead)->Unit(benchmark::kMillisecond);

void plainRead(benchmark::State& state)
{
    for (auto _ : state) {
        std::ifstream in(fixture().path(), std::ios::binary);
        drain(in, state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().size()));
}
BENCHMARK(plainRead)->Unit(benchmark::kMillisecond);

} // namespace
