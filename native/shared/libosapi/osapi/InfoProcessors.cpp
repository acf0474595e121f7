// The processor queries of osapi::Info: core counts and the hardware description (DMI
// identity, frequency scaling, sockets with their caches and frequencies).
#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <osapi/file/GetFirstLine.h>

#include <util/Log.h>

#include <basics/string/Unsigned.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

namespace osapi {

namespace {

bool startsWithInfoProcessors(std::string_view line, std::string_view prefix) noexcept
{
    return line.substr(0, prefix.size()) == prefix;
}

/// The integer after the last ':' (leading white space skipped, digits up to the first other
/// character); nullopt for a line without ':' or without digits there.
std::optional<int> valueAfterLastColon(const std::string& line)
{
    const std::size_t colon = line.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const char* text = line.c_str() + colon + 1;
    char* end = nullptr;
    // strtol reports overflow through errno and doesn't clear it on success, so an old ERANGE
    // would otherwise reject a good number. The comparison with INT_MAX covers values that a
    // 64-bit long can hold and an int can't.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

/// The text from two characters after the first ':' (one when at most one follows).
std::string textAfterColon(const std::string& line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return {};
    }
    // For "vendor_id : X" this skips the colon and the blank. When the line ends at the colon,
    // rest is 0, and colon + 2 would lie past the end and make substr throw.
    const std::size_t rest = line.size() - colon - 1;
    return line.substr(colon + (rest <= 1 ? 1 : 2));
}

// Adds up siblings and cores once per package, since each processor block repeats the totals of
// its whole package. Two packages with 4 cores and 8 siblings each list 16 processors: coresSum is
// 8 and siblingsSum 16, which gives real 8 and logical 16.
util::Result countCores(const std::string& path, info::CoreCount& out)
{
    out = info::CoreCount{};
    std::ifstream in(path);
    if (!in.is_open()) {
        return util::Result(make_error_code(ErrorCode::UnrecoverableError),
                            "readCoreCountDataInternal: Failed to open '" + path + "'");
    }
    int processors = 0;
    int siblingsSum = 0;
    int coresSum = 0;
    int blockSiblings = 0;
    int blockCores = 0;
    bool newPackage = false;
    std::set<int> packages;
    // Values are added at the end of a block, so the order of the lines inside it doesn't matter.
    // Blocks of a package seen before have newPackage false and add nothing.
    const auto endBlock = [&] {
        if (newPackage) {
            siblingsSum += blockSiblings;
            coresSum += blockCores;
            newPackage = false;
            blockSiblings = 0;
            blockCores = 0;
        }
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            endBlock();
            continue;
        }
        // An eight-character key and its colon need nine characters; this also keeps the head view
        // below inside the line.
        if (line.size() < 9) {
            continue;
        }
        if (line.find(':') == std::string::npos) {
            continue;
        }
        const std::string_view head(line.data(), 8);
        const int number = valueAfterLastColon(line).value_or(0);
        if (head == "processo") {
            ++processors;
        } else if (head == "cpu core") {
            blockCores = number;
        } else if (head == "siblings") {
            blockSiblings = number;
        } else if (head == "physical") {
            newPackage = packages.insert(number).second;
        }
    }
    // The last block may end with the file and no empty line; after an empty line this extra call
    // does nothing.
    endBlock();
    int cores = coresSum;
    int logical = processors;
    if (cores == 0) {
        cores = processors;
    }
    // Fewer siblings than listed processors means the package data doesn't cover the list, so the
    // processor count leads. With 8 processors, siblingsSum 2 and coresSum 1, cores becomes 8 / 2
    // = 4 and logical stays 8; with both sums at 1, cores becomes 8.
    if (siblingsSum > 0 && siblingsSum < processors) {
        cores = siblingsSum > cores ? processors / siblingsSum : processors;
    } else {
        logical = siblingsSum;
    }
    out.real = static_cast<std::uint32_t>(std::max(cores, 0));
    out.physical = out.real;
    // With no siblings at all the branch above sets logical to 0, and the core count takes its
    // place.
    out.logical = logical != 0 ? static_cast<std::uint32_t>(std::max(logical, 0)) : out.real;
    // getline ends the loop on end of file and on a read error alike; bad() tells them apart. out
    // is already filled at this point.
    if (in.bad()) {
        return util::Result(make_error_code(ErrorCode::UnrecoverableError),
                            "readCoreCountDataInternal: Failed to read '" + path + "'");
    }
    return {};
}

/// The sockets of the processor list, each with the processor numbers of its package.
util::Result readProcessors(const std::string& path, std::vector<info::Processor>& sockets,
                            std::vector<std::vector<int>>& socketProcessors)
{
    std::ifstream in(path);
    if (!in.is_open()) {
        return util::Result::fromErrno("readProcessors: Could not open '" + path + "'");
    }
    // Collects the lines of one processor. A processor of -1 means that no number was found, and
    // an empty package that no usable "physical id" was.
    struct Block {
        std::optional<int> package;
        int processor = -1;
        std::string model;
        std::string vendor;
        int cores = 0;
        int siblings = 0;
    } block;
    bool open = false;
    bool anyPackage = false;
    std::map<int, std::size_t> socketOfPackage;
    std::map<int, std::vector<int>> processorsOfPackage;
    const auto addSocket = [&sockets](const Block& from) {
        info::Processor socket;
        socket.model = from.model;
        socket.vendor = from.vendor;
        if (from.cores > 0) {
            socket.physicalCores = from.cores;
        }
        if (from.siblings > 0) {
            socket.virtualCores = from.siblings;
        }
        sockets.push_back(std::move(socket));
    };
    // Closes the current block. The first block of a package creates its socket, and
    // sockets.size() taken before addSocket is the index it will have: packages 0 and 3 become
    // sockets 0 and 1. A block without a package isn't reset, because its model, vendor and counts
    // feed the fallback after the loop.
    const auto flush = [&] {
        if (!open) {
            return;
        }
        if (block.package) {
            anyPackage = true;
            if (socketOfPackage.emplace(*block.package, sockets.size()).second) {
                addSocket(block);
            }
            if (block.processor >= 0) {
                processorsOfPackage[*block.package].push_back(block.processor);
            }
            block = Block{};
        } else if (block.processor >= 0) {
            processorsOfPackage[-1].push_back(block.processor);
        }
        open = false;
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (line.size() == 1) {
            continue;
        }
        // A new "processor" line also closes the block before it, so blocks needn't be separated
        // by empty lines.
        if (startsWithInfoProcessors(line, "processor")) {
            flush();
            open = true;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::size_t digits = line.find_first_not_of(" \t", colon + 1);
            if (digits == std::string::npos) {
                continue;
            }
            block.processor = std::atoi(line.c_str() + digits);
        } else if (startsWithInfoProcessors(line, "vendor_id")) {
            std::string vendor = textAfterColon(line);
            if (vendor == "GenuineIntel") {
                vendor = "Intel";
            } else if (vendor == "AuthenticAMD") {
                vendor = "AMD";
            }
            block.vendor = std::move(vendor);
        } else if (startsWithInfoProcessors(line, "model name")) {
            block.model = textAfterColon(line);
        } else if (startsWithInfoProcessors(line, "physical id")) {
            if (const std::optional<int> value = valueAfterLastColon(line)) {
                block.package = value;
            }
        } else if (startsWithInfoProcessors(line, "siblings")) {
            block.siblings = valueAfterLastColon(line).value_or(0);
        } else if (startsWithInfoProcessors(line, "cpu cores")) {
            block.cores = valueAfterLastColon(line).value_or(0);
        }
    }
    flush();
    if (in.bad()) {
        return util::Result("readProcessors: I/O error reading '" + path + "'");
    }
    // No block named a package: all processors go to one socket built from the values left in
    // block. Four blocks numbered 0 to 3 give one socket with the list 0, 1, 2, 3, kept until now
    // under the key -1.
    if (!anyPackage && block.processor >= 0 && sockets.empty()) {
        addSocket(block);
        std::vector<int>& list = processorsOfPackage[-1];
        if (list.empty()) {
            list.push_back(0);
        }
        socketOfPackage[-1] = 0;
    }
    socketProcessors.assign(sockets.size(), {});
    // Where some blocks name a package, the key -1 normally has no socket, and the processors
    // collected under it are dropped here.
    for (const auto& [package, list] : processorsOfPackage) {
        const auto socket = socketOfPackage.find(package);
        if (socket != socketOfPackage.end()) {
            socketProcessors[socket->second] = list;
        }
    }
    // The id follows the order of first appearance, not the physical id.
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        sockets[i].id = fmt::format("CPU{}", i);
    }
    return {};
}

/// "32K", "8M", "512": bytes; anything else (a blank before the unit too) 0.
std::uint64_t cacheSizeBytes(const std::string& text)
{
    const char* p = text.c_str();
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return 0;
    }
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > (INT64_MAX - (*p - '0')) / 10) {
            return 0;
        }
        value = value * 10 + (*p - '0');
    }
    if (negative) {
        return 0;
    }
    // Only the character right after the digits counts: "32K" and "32KB" both give 32 * 1024 =
    // 32768.
    std::int64_t unit = 1;
    switch (*p) {
    case '\0':
        break;
    case 'K':
    case 'k':
        unit = 1024;
        break;
    case 'M':
    case 'm':
        unit = 1024 * 1024;
        break;
    case 'G':
    case 'g':
        unit = 1024 * 1024 * 1024;
        break;
    default:
        return 0;
    }
    if (value > INT64_MAX / unit) {
        return 0;
    }
    return static_cast<std::uint64_t>(value * unit);
}

// Adds the caches of all processors of a socket, counting a cache shared by several of them once.
// The key holds the type too, so the data and instruction caches of level 1 both count: 4 cores
// with 32K of each give 4 * 64K = 256K in cacheL1.
void readSocketCacheSize(const std::string& cpuDirectory, const std::vector<int>& processors,
                         info::Processor& socket)
{
    std::set<std::tuple<int, std::string, std::string>> seen;
    for (const int processor : processors) {
        const std::filesystem::path directory =
            std::filesystem::path(cpuDirectory) / fmt::format("cpu{}", processor) / "cache";
        // A missing cache directory sets error and skips the loop; these error_code overloads
        // report a filesystem failure instead of throwing.
        std::error_code error;
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code typeError;
            if (!it->is_directory(typeError)) {
                continue;
            }
            std::string levelText;
            std::string size;
            std::string type;
            std::string shared;
            (void)file::getFirstLine("readSocketCacheSize", it->path() / "level", levelText);
            (void)file::getFirstLine("readSocketCacheSize", it->path() / "size", size);
            (void)file::getFirstLine("readSocketCacheSize", it->path() / "type", type);
            (void)file::getFirstLine("readSocketCacheSize", it->path() / "shared_cpu_list", shared);
            const int level = std::atoi(levelText.c_str());
            // Without a sharing list the cache is taken as private to this processor; an empty key
            // would merge the caches of different processors into one.
            if (shared.empty()) {
                shared = std::to_string(processor);
            }
            if (!seen.emplace(level, type, shared).second) {
                continue; // shared with a processor counted before
            }
            const std::uint64_t bytes = cacheSizeBytes(size);
            if (level == 1) {
                socket.cacheL1 += bytes;
            } else if (level == 2) {
                socket.cacheL2 += bytes;
            } else if (level == 3) {
                socket.cacheL3 += bytes;
            }
        }
    }
}

// Turns kHz text into Hz, reading digits up to the first other character: "3600000" gives
// 3,600,000,000. No digits, or a product beyond 64 bits, give nullopt; LARGEST bounds the value so
// that the multiplication can't wrap.
std::optional<std::uint64_t> frequencyHz(const std::string& text)
{
    constexpr std::uint64_t LARGEST = UINT64_MAX / 1000;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[digits] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (digits == 0 || value > LARGEST) {
        return std::nullopt;
    }
    return value * 1000;
}

// One processor stands for the whole socket. A file that can't be read leaves the field alone,
// whereas one without a usable number sets it to nullopt.
void readSocketCpuFreq(const InfoBase& info, const std::string& cpuDirectory, int processor,
                       info::Processor& socket)
{
    const std::filesystem::path directory =
        std::filesystem::path(cpuDirectory) / fmt::format("cpu{}", processor) / "cpufreq";
    util::Log* log = info.debugLog(debugbits::PROCESSORS);
    for (const auto& [file, field] :
         {std::pair{"cpuinfo_max_freq", &info::Processor::maxFrequency},
          std::pair{"cpuinfo_min_freq", &info::Processor::minFrequency}}) {
        std::string text;
        if (file::getFirstLine("readSocketCpuFreq", directory / file, text).isError()) {
            if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                        "readSocketCpuFreq: {} absent for cpu{}", file, processor);
            }
            continue;
        }
        socket.*field = frequencyHz(text);
    }
}

util::Result readCpuModel(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    if (!in.is_open()) {
        return util::Result::fromErrno("Could not open /proc/cpuinfo");
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!startsWithInfoProcessors(line, "model name")) {
            continue;
        }
        // colon + 2 skips the colon and the blank; a line with nothing after them is an error and
        // not an empty model.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon + 2 >= line.size()) {
            return util::Result(
                fmt::format("Could not parse /proc/cpuinfo model name line: \"{}\"", line));
        }
        out = line.substr(colon + 2);
        return {};
    }
    return util::Result(std::string("Could not find string \"model name\" in /proc/cpuinfo"));
}

/// A scaling frequency in kHz as Hz; a text that isn't an unsigned number fails the query.
util::Result scalingFrequency(const std::string& text, std::uint64_t& out)
{
    std::uint64_t value = 0;
    // The limit keeps value * 1000 from wrapping: "2400000" gives 2,400,000,000.
    if (basics::readUnsignedPrefix(text, value) == nullptr || value > UINT64_MAX / 1000) {
        return util::Result(
            fmt::format("systemHardware: Could not convert frequency \"{}\"", text));
    }
    out = value * 1000;
    return {};
}

} // namespace

// Works on the cpuinfo below the proc root, which must end in a slash as the name is appended
// directly.
util::Result Info::systemCoreCount(info::CoreCount& out) const
{
    return countCores(fmt::format("{}cpuinfo", getProcRoot()), out);
}

// Fills as much as it can. Failures of the identity files and of both cpuinfo readings go to the
// log at info level and the query still succeeds; a scaling frequency that is present but not
// convertible makes it fail.
util::Result Info::systemHardware(info::Hardware& out, const info::ProcessorSources& sources) const
{
    out = info::Hardware{};
    util::Log* log = debugLog(debugbits::PROCESSORS);
    const auto report = [log](const util::Result& result) {
        if (result.isError() && util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO, "Info::systemHardware: {}", result);
        }
    };
    const std::string dmi = fmt::format("{}devices/virtual/dmi/id/", getSysRoot());
    const std::string cpufreq = fmt::format("{}devices/system/cpu/cpu0/cpufreq/", getSysRoot());
    for (const auto& [path, field] : {
             std::pair{dmi + "chassis_vendor", &out.chassisVendor},
             std::pair{dmi + "board_vendor", &out.boardVendor},
             std::pair{dmi + "chassis_serial", &out.chassisSerial},
             std::pair{dmi + "board_serial", &out.boardSerial},
             std::pair{dmi + "product_name", &out.productName},
             std::pair{dmi + "product_serial", &out.productSerial},
             std::pair{dmi + "sys_vendor", &out.systemVendor},
             std::pair{cpufreq + "scaling_governor", &out.scalingGovernor},
         }) {
        report(file::getFirstLine("systemHardware", path, *field));
    }
    for (const auto& [file, field] : {std::pair{"scaling_min_freq", &out.scalingMinFrequency},
                                      std::pair{"scaling_max_freq", &out.scalingMaxFrequency}}) {
        std::string text;
        if (file::getFirstLine("systemHardware", cpufreq + file, text).isSuccess()) {
            if (util::Result result = scalingFrequency(text, *field); result.isError()) {
                return result;
            }
        }
    }
    report(readCpuModel(fmt::format("{}cpuinfo", getProcRoot()), out.cpuModel));

    std::vector<std::vector<int>> processorsOfSocket;
    // This list comes from sources.cpuInfoPath, while the model above is read below the proc root,
    // so the two can be different files.
    if (util::Result result =
            readProcessors(sources.cpuInfoPath, out.processors, processorsOfSocket);
        result.isError()) {
        report(result);
        return {};
    }
    // readProcessors sizes both vectors alike, so index i names the same socket in each.
    for (std::size_t i = 0; i < out.processors.size(); ++i) {
        readSocketCacheSize(sources.cpuDirectory, processorsOfSocket[i], out.processors[i]);
        // A package whose blocks had no processor number has an empty list, and front() on it
        // would be undefined behaviour.
        if (!processorsOfSocket[i].empty()) {
            readSocketCpuFreq(*this, sources.cpuDirectory, processorsOfSocket[i].front(),
                              out.processors[i]);
        }
    }
    return {};
}

} // namespace osapi
