// A stand-in for libFuzzer's driver, so that the test build (gcc, with the sanitizers) runs every
// fuzz target as a test: each seed of the given folders and files once, then mutations of them
// for the given time. It is no coverage-guided fuzzer (scripts/fuzz builds those with clang); it
// proves that a target builds, takes its seeds and survives arbitrary bytes near them.
//   fuzzsmoke -target=NAME [-max_total_time=S] [-seed=N] [-artifact_prefix=P] PATH...
// Every target is linked into the one executable (a link of the sanitized components per target
// cost more than the runs); NAME picks the target's entry point (fuzz/<NAME>.cpp).
// A crash or sanitizer report ends the run; the input that caused it is written to
// <prefix>crash-input (prefix "./" by default) and its size and first bytes to standard error.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "SmokeTargets.h"

// Declared by the sanitizer runtimes; weak, so that a build without them links too.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being run, for the crash handlers (read only there).
const std::uint8_t* g_current = nullptr;
zq::fuzzsmoke::EntryPoint g_target = nullptr;
std::size_t g_currentSize = 0;
char g_artifactPath[4096] = "./crash-input";

// Async-signal-safe: open, write, close only.
void writeCurrentInput()
{
    const int fd = ::open(g_artifactPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        std::size_t done = 0;
        while (g_current != nullptr && done < g_currentSize) {
            const ssize_t n = ::write(fd, g_current + done, g_currentSize - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    static const char note[] = "fuzz smoke: the failing input was written to the artifact path\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, note, sizeof note - 1);
}

void onFatalSignal(int signal)
{
    writeCurrentInput();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void run(const std::vector<std::uint8_t>& input)
{
    // Never a null pointer, as with libFuzzer: the targets may pass it on to memcmp and the like.
    static const std::uint8_t empty = 0;
    g_current = input.empty() ? &empty : input.data();
    g_currentSize = input.size();
    g_target(g_current, g_currentSize);
    g_current = nullptr;
    g_currentSize = 0;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that the parsers under test give a meaning to.
constexpr char kSpecialByteList[] = "\0\n\r\t ,;=:\"'\\{}[]()<>/@-_.%&#*+0123456789aZ\x7f\x80\xff";
constexpr std::string_view kSpecialBytes{kSpecialByteList, sizeof kSpecialByteList - 1};

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t maxSize) : m_random(seed), m_maxSize(maxSize) {}

    std::vector<std::uint8_t> mutate(const std::vector<std::uint8_t>& base,
                                     const std::vector<std::uint8_t>& other)
    {
        std::vector<std::uint8_t> out = base;
        const int steps = 1 + static_cast<int>(below(4));
        for (int i = 0; i < steps; ++i) {
            step(out, other);
        }
        if (out.size() > m_maxSize) {
            out.resize(m_maxSize);
        }
        return out;
    }

private:
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : m_random() % bound; }

    std::uint8_t anyByte()
    {
        return below(2) == 0 ? static_cast<std::uint8_t>(kSpecialBytes[below(kSpecialBytes.size())])
                             : static_cast<std::uint8_t>(m_random());
    }

    void step(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& other)
    {
        switch (below(7)) {
        case 0: // flip a bit
            if (!out.empty()) {
                out[below(out.size())] ^= static_cast<std::uint8_t>(1U << below(8));
            }
            break;
        case 1: // replace a byte
            if (!out.empty()) {
                out[below(out.size())] = anyByte();
            }
            break;
        case 2: // insert bytes
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)),
                       1 + below(8), anyByte());
            break;
        case 3: { // erase a range
            if (out.empty()) {
                break;
            }
            const std::size_t from = below(out.size());
            const std::size_t count = 1 + below(std::min<std::size_t>(out.size() - from, 16));
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(from),
                      out.begin() + static_cast<std::ptrdiff_t>(from + count));
            break;
        }
        case 4: { // repeat a range
            if (out.empty()) {
                break;
            }
            const std::size_t from = below(out.size());
            const std::size_t count = 1 + below(std::min<std::size_t>(out.size() - from, 32));
            const std::vector<std::uint8_t> copy(out.begin() + static_cast<std::ptrdiff_t>(from),
                                                 out.begin() + static_cast<std::ptrdiff_t>(from + count));
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)), copy.begin(),
                       copy.end());
            break;
        }
        case 5: { // splice with another seed
            if (other.empty()) {
                break;
            }
            const std::size_t cut = below(out.size() + 1);
            const std::size_t from = below(other.size());
            out.resize(cut);
            out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
        }
        default: // cut the end
            out.resize(below(out.size() + 1));
            break;
        }
    }

    std::mt19937_64 m_random;
    std::size_t m_maxSize;
};

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 0;
    std::uint64_t seed = 1;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (startsWith(arg, "-target=")) {
            const std::string_view name = arg.substr(std::strlen("-target="));
            for (const auto& target : zq::fuzzsmoke::TARGETS) {
                if (name == target.name) {
                    g_target = target.entry;
                }
            }
        } else if (startsWith(arg, "-max_total_time=")) {
            seconds = std::strtod(argv[i] + std::strlen("-max_total_time="), nullptr);
        } else if (startsWith(arg, "-seed=")) {
            seed = std::strtoull(argv[i] + std::strlen("-seed="), nullptr, 10);
        } else if (startsWith(arg, "-artifact_prefix=")) {
            std::snprintf(g_artifactPath, sizeof g_artifactPath, "%scrash-input",
                          argv[i] + std::strlen("-artifact_prefix="));
        } else if (startsWith(arg, "-")) {
            std::fprintf(stderr, "fuzz smoke: unknown option %s\n", argv[i]);
            return 2;
        } else {
            paths.emplace_back(argv[i]);
        }
    }

    if (g_target == nullptr) {
        std::fprintf(stderr, "fuzz smoke: no target named; -target= takes one of:");
        for (const auto& target : zq::fuzzsmoke::TARGETS) {
            std::fprintf(stderr, " %s", target.name);
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(writeCurrentInput);
    }
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        ::signal(signal, onFatalSignal);
    }

    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& path : paths) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
                if (entry.is_regular_file(error)) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end()); // the same order on every machine
            for (const auto& file : files) {
                seeds.push_back(readFile(file));
            }
        } else if (std::filesystem::is_regular_file(path, error)) {
            seeds.push_back(readFile(path));
        } else {
            std::fprintf(stderr, "fuzz smoke: no file or folder %s\n", path.c_str());
            return 2;
        }
    }

    // The empty input first, as libFuzzer does, then every seed.
    run({});
    for (const auto& input : seeds) {
        run(input);
    }
    std::size_t largest = 64;
    for (const auto& input : seeds) {
        largest = std::max(largest, input.size());
    }

    std::size_t mutations = 0;
    if (seconds > 0) {
        if (seeds.empty()) {
            seeds.emplace_back();
        }
        Mutator mutator(seed, 2 * largest);
        std::mt19937_64 pick(seed ^ 0x9e3779b97f4a7c15ULL);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            // A batch between clock reads: one run can be far shorter than a clock read.
            for (int i = 0; i < 64; ++i, ++mutations) {
                run(mutator.mutate(seeds[pick() % seeds.size()], seeds[pick() % seeds.size()]));
            }
        }
    }
    std::printf("fuzz smoke: %zu seeds and %zu mutations run, seed %llu\n", seeds.size(), mutations,
                static_cast<unsigned long long>(seed));
    return 0;
}
