// The system memory queries of osapi::Info: one reading of /proc/meminfo and /proc/vmstat
// into tables, the values read from them, and the total read once per process.
#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <osapi/ReaderRoutines.h>

#include <util/Log.h>
#include <util/detail/PrettyFunction.h>

#include <basics/string/Unsigned.h>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <any>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace osapi {

namespace {

using Table = std::map<std::string, StringList>;

// Log prefix for the code inside the call_once lambda, where __PRETTY_FUNCTION__ would name the
// lambda's call operator and not the method.
constexpr std::string_view IMMUTABLE_TOTAL = "osapi::Info::immutableSystemMemoryPhysicalTotal";

/// Warnings of an unreadable or unsplittable file: once per process each.
std::atomic<bool> g_meminfoReadWarned{false};
// The flags are shared by all Info objects of the process. Each file has its own flag for reading
// and for splitting, so a failing meminfo doesn't silence the first warning about vmstat.
std::atomic<bool> g_vmstatReadWarned{false};
std::atomic<bool> g_meminfoSplitWarned{false};
std::atomic<bool> g_vmstatSplitWarned{false};

// Guards the one write of g_physicalTotal. The value stays 0 when that single attempt fails, so 0
// means "not known" to a caller.
std::once_flag g_physicalTotalOnce;
Bytes g_physicalTotal{0};

// The order of the two tests matters: a log that doesn't show warnings leaves the flag alone, so
// the warning still appears once the level is raised. exchange returns the former value, so of
// several threads arriving together just one gets true.
bool warnOnce(util::Log* log, std::atomic<bool>& flag) noexcept
{
    return util::Log::isLoggable(log, util::Log::LEVEL_WARNING) && !flag.exchange(true);
}

// The error of the queries that take one value straight from the record. It carries an error code,
// unlike noData(), which is text only.
util::Result cacheNotAvailable()
{
    return util::Result(make_error_code(ErrorCode::RequiredInputNotAvailable),
                        "cache is not available");
}

// The answer of the available and reclaimable queries to a record that was never filled.
util::Result noData()
{
    return util::Result(std::string("info::SystemMemory has no data"));
}

/// Field 1 of the key's line, or error 3.
util::Result lookUp(const Table& table, const std::string& key, const std::string*& field)
{
    // A line has to have at least two fields, since field 0 is the name and field 1 the value. A
    // name without a value is therefore reported just like a missing line.
    const auto entry = table.find(key);
    if (entry == table.end() || entry->second.size() < 2) {
        return util::Result(make_error_code(ErrorCode::RequiredInputNotAvailable),
                            fmt::format("StringList::readMap: could not read '{}'", key));
    }
    // The pointer leads into the table and isn't a copy: it holds only as long as the table lives
    // unchanged. On an error the caller's pointer isn't touched.
    field = &entry->second[1];
    return {};
}

/// "16 kB" → 16384; a number without unit is bytes.
util::Result toBytes(const std::string& field, Bytes& out)
{
    // The number and its unit arrive in one field, so they are separated here: "16 kB" gives the
    // parts "16" and "kB".
    StringList parts;
    splitWords(parts, field);
    if (parts.empty()) {
        return util::Result(fmt::format("Invalid value string '{}'", field));
    }
    // Parsed without exceptions: a value that isn't a number is an error like any other.
    const char* text = parts[0].c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but doesn't reset it on success. Without this line an ERANGE
    // left by an earlier call would reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull takes a sign: "-16" would be 2^64 - 16.
    if (end == text || errno == ERANGE || !std::isdigit(static_cast<unsigned char>(*text))) {
        return util::Result(fmt::format("Invalid number '{}'", parts[0]));
    }
    // Units are powers of 1024 and match without regard to case, so "kB" and "KB" both multiply by
    // 1024. An unknown unit is an error, because taking its number as bytes would give a plausible
    // but wrong size.
    unsigned long long unit = 1;
    if (parts.size() > 1 && !parts[1].empty()) {
        if (boost::algorithm::iequals(parts[1], "kb")) {
            unit = 1024;
        } else if (boost::algorithm::iequals(parts[1], "mb")) {
            unit = 1024 * 1024;
        } else if (boost::algorithm::iequals(parts[1], "gb")) {
            unit = 1024 * 1024 * 1024;
        } else {
            return util::Result(fmt::format("Unsupported unit '{}'", parts[1]));
        }
    }
    // Sizes are signed: a value that passes the signed range once its unit is applied is an
    // error, not a wrapped or negative size.
    if (value > static_cast<unsigned long long>(std::numeric_limits<long>::max()) / unit) {
        return util::Result(fmt::format("Value too large '{}'", field));
    }
    // The product can't overflow here, because the limit was divided by the unit beforehand. With
    // a 64-bit long, 9007199254740991 kB is the largest value in kB that passes, and one more is
    // refused. `out` is written only on this path, so a failure leaves the caller's value as it
    // was.
    out = Bytes(static_cast<long>(value * unit));
    return {};
}

/// One meminfo value in bytes (the record has data).
util::Result readValue(const Table& meminfo, const std::string& key, Bytes& out)
{
    const std::string* field = nullptr;
    // Both failures are wrapped in a new text that names the key. The new result isn't given the
    // error code of lookUp(), so callers of readValue() can't tell a missing key from a malformed
    // value by code.
    if (util::Result result = lookUp(meminfo, key, field); result.isError()) {
        return util::Result(fmt::format("Could not determine data for '{}': {}", key, result));
    }
    if (util::Result result = toBytes(*field, out); result.isError()) {
        return util::Result(fmt::format("Failed to convert value of '{}': {}", key, result));
    }
    return {};
}

// Shared body of the queries for a single meminfo entry. `out` is zeroed first and stays 0 on any
// error, so the result has to be checked to tell an error from a real 0, such as SwapTotal on a
// machine without swap.
util::Result readSingle(const info::SystemMemory& memory, const std::string& key, Bytes& out)
{
    out = Bytes(0);
    if (memory.data() == nullptr) {
        return cacheNotAvailable();
    }
    return readValue(memory.data()->meminfo, key, out);
}

/// The values of the keys added up; the first failure ends it (`out` holds the part so far).
util::Result sum(const Table& meminfo, std::initializer_list<const char*> keys, Bytes& out)
{
    // Starting from zero lets the callers pass the same `out` to one fallback after another: what
    // a failed attempt added up is dropped here.
    out = Bytes(0);
    for (const char* key : keys) {
        Bytes value(0);
        if (util::Result result = readValue(meminfo, key, value); result.isError()) {
            return result;
        }
        out = Bytes(out.get() + value.get());
    }
    return {};
}

// The message comes ready-made and is only passed on when the log shows debug output.
void debug(util::Log* log, const char* message)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logMessage(log, util::Log::LEVEL_DEBUG, message);
    }
}

/// A file of the proc root, whole; empty (and a warning once) when it can't be read.
std::string readProcFile(const InfoBase& info, std::string_view name, std::string_view function,
                         std::atomic<bool>& warned)
{
    FileReader reader{std::string(info.getProcRoot())};
    std::string text;
    // A failed read isn't passed on as an error. The text is cleared, since the read may have left
    // part of the file in it, and the keys missing later make the single queries fail.
    if (util::Result result = readRelativeFile(text, std::string(name), reader); result.isError()) {
        text.clear();
        if (warnOnce(info.getLog(), warned)) {
            util::Log::logFormatted(info.getLog(), util::Log::LEVEL_WARNING,
                                    "{}: Error reading '/proc/{}': {} ", function, name, result);
        }
        return text;
    }
    // The content goes to the log chosen by the SYSTEM_MEMORY debug bit, while the warning above
    // goes to the general log and so doesn't depend on that bit.
    util::Log* log = info.debugLog(debugbits::SYSTEM_MEMORY);
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}: Content of '/proc/{}':\n{}",
                                function, name, text);
    }
    return text;
}

void structurize(const InfoBase& info, const std::string& text, const Splitter& fieldSplitter,
                 std::string_view name, std::string_view function, std::atomic<bool>& warned,
                 Table& out)
{
    // Turns the text into a table of lines by their name. On a failure the table is emptied, so
    // that no query answers from half a file.
    if (util::Result result = split2D(out, text, 0, splitLines, fieldSplitter); result.isError()) {
        out.clear();
        if (warnOnce(info.getLog(), warned)) {
            util::Log::logFormatted(info.getLog(), util::Log::LEVEL_WARNING,
                                    "{}: Error structurizing '{}' data: {}", function, name,
                                    result);
        }
        return;
    }
    util::Log* log = info.debugLog(debugbits::SYSTEM_MEMORY);
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}: Structurized '{}': {}", function,
                                name, out);
    }
}

} // namespace

// Takes one reading that the other queries then work on, so values derived from several entries
// belong to the same moment. Success doesn't mean that the files could be read: an unreadable file
// just leaves its table without the entries, and the query for a value reports that.
util::Result Info::systemMemory(info::SystemMemory& out) const
{
    const std::string_view function = util::detail::shortFunctionName(__PRETTY_FUNCTION__);
    // Drops the former reading before anything can fail, so an error doesn't leave old values
    // behind.
    out.reset();
    auto data = std::make_unique<info::SystemMemory::Data>();
    std::string meminfo;
    std::string vmstat;
    using Files = std::map<std::string, std::string>;
    // The pointer form of any_cast gives null when the simulation data is empty or of another
    // type, where the reference form would throw. Such data is ignored and the real files are
    // read.
    if (const Files* files = std::any_cast<Files>(&getSimulationData()); files != nullptr) {
        if (util::Log::isLoggable(getLog(), util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                                    "{}: Got some simulation data! Using that instead of the file.",
                                    function);
        }
        // Simulation is all or nothing: if one of the two texts is missing the call fails, and the
        // real file doesn't fill the gap.
        const auto meminfoEntry = files->find("meminfo");
        const auto vmstatEntry = files->find("vmstat");
        if (meminfoEntry == files->end() || vmstatEntry == files->end()) {
            return util::Result(
                fmt::format("{}: simulation data needs 'meminfo' and 'vmstat'", function));
        }
        meminfo = meminfoEntry->second;
        vmstat = vmstatEntry->second;
    } else {
        meminfo = readProcFile(*this, "meminfo", function, g_meminfoReadWarned);
        vmstat = readProcFile(*this, "vmstat", function, g_vmstatReadWarned);
    }
    // The two files need different splitters. A meminfo line such as "MemTotal: 16 kB" is cut at
    // the colon, which keeps number and unit together for toBytes(); a vmstat line such as
    // "pgmajfault 42" is cut at white space.
    structurize(*this, meminfo, splitColon, "meminfo", function, g_meminfoSplitWarned,
                data->meminfo);
    structurize(*this, vmstat, splitWords, "vmstat", function, g_vmstatSplitWarned, data->vmstat);
    out.reset(std::move(data));
    return {};
}

util::Result Info::systemPageFaults(const info::SystemMemory& memory, std::uint64_t& out) const
{
    // The maximum stays in `out` on every error path, so a failure can't be taken for a count of
    // 0.
    out = UINT64_MAX;
    if (memory.data() == nullptr) {
        return cacheNotAvailable();
    }
    const std::string key = "pgmajfault";
    const std::string* field = nullptr;
    if (util::Result result = lookUp(memory.data()->vmstat, key, field); result.isError()) {
        return result;
    }
    // A count is digits with an optional plus: a minus would wrap it around to 2^64 - N.
    std::string_view digits(*field);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    // The parse has to end exactly at the end of the field; a number followed by other text is an
    // error and not a shortened count.
    const char* const end = basics::readUnsignedPrefix(digits, value);
    if (end == nullptr || end != digits.data() + digits.size()) {
        return util::Result(fmt::format("StringList::readMap: could not convert '{}'", key));
    }
    out = value;
    return {};
}

util::Result Info::systemMemoryPhysicalFree(const info::SystemMemory& memory, Bytes& out) const
{
    return readSingle(memory, "MemFree", out);
}

util::Result Info::systemMemoryPhysicalTotal(const info::SystemMemory& memory, Bytes& out) const
{
    return readSingle(memory, "MemTotal", out);
}

util::Result Info::systemMemorySwapFree(const info::SystemMemory& memory, Bytes& out) const
{
    return readSingle(memory, "SwapFree", out);
}

util::Result Info::systemMemorySwapTotal(const info::SystemMemory& memory, Bytes& out) const
{
    return readSingle(memory, "SwapTotal", out);
}

// Tries three sources from best to roughest: the MemAvailable entry, then free memory plus
// reclaimable slab and file pages, then free memory plus Buffers and Cached. A failed attempt is
// only logged for debugging, and the error of the last one is returned.
util::Result Info::systemMemoryPhysicalAvailable(const info::SystemMemory& memory, Bytes& out) const
{
    out = Bytes(0);
    if (memory.data() == nullptr) {
        return noData();
    }
    const Table& meminfo = memory.data()->meminfo;
    if (readValue(meminfo, "MemAvailable", out).isSuccess()) {
        return {};
    }
    util::Log* log = debugLog(debugbits::SYSTEM_MEMORY);
    debug(log, "Info::systemMemoryPhysicalAvailable MemAvailable check failed, trying fallback "
               "with SReclaimable");
    if (sum(meminfo, {"MemFree", "SReclaimable", "Active(file)", "Inactive(file)"}, out)
            .isSuccess()) {
        return {};
    }
    debug(log, "Info::systemMemoryPhysicalAvailable fallback with SReclaimable failed, trying "
               "just Buffers and Cached");
    // If this fails too, `out` may hold the part added up so far, so it means nothing without a
    // successful result.
    util::Result last = sum(meminfo, {"MemFree", "Buffers", "Cached"}, out);
    if (last.isSuccess()) {
        return {};
    }
    debug(log, "Info::systemMemoryPhysicalAvailable all fallbacks failed");
    return last;
}

util::Result Info::systemMemoryPhysicalReclaimable(const info::SystemMemory& memory,
                                                   Bytes& out) const
{
    out = Bytes(0);
    if (memory.data() == nullptr) {
        return noData();
    }
    const Table& meminfo = memory.data()->meminfo;
    Bytes available(0);
    // With MemAvailable present, a missing MemFree is an error and doesn't lead to the fallbacks
    // below.
    if (readValue(meminfo, "MemAvailable", available).isSuccess()) {
        Bytes free(0);
        if (util::Result result = readValue(meminfo, "MemFree", free); result.isError()) {
            return result;
        }
        // What is available beyond the free memory counts as reclaimable: 8000 kB available and
        // 3000 kB free give 5000 kB. If free is the larger one the answer is 0, not a negative
        // size.
        out = Bytes(free.get() < available.get() ? available.get() - free.get() : 0);
        return {};
    }
    util::Log* log = debugLog(debugbits::SYSTEM_MEMORY);
    debug(log, "Info::systemMemoryPhysicalReclaimable MemAvailable check failed, trying "
               "fallback with SReclaimable");
    // The same entries as in the fallbacks of systemMemoryPhysicalAvailable(), but without
    // MemFree, which keeps the two queries consistent: available less free is reclaimable.
    if (sum(meminfo, {"SReclaimable", "Active(file)", "Inactive(file)"}, out).isSuccess()) {
        return {};
    }
    debug(log, "Info::systemMemoryPhysicalReclaimable fallback with SReclaimable failed, trying "
               "just Buffers and Cached");
    util::Result last = sum(meminfo, {"Buffers", "Cached"}, out);
    if (last.isSuccess()) {
        return {};
    }
    debug(log, "Info::systemMemoryPhysicalReclaimable all fallbacks failed");
    return last;
}

// Total and free are required, and without them the call fails with `out` at its default.
// Reclaimable and available are optional and get substitutes.
util::Result Info::systemMemoryAvailableAndReclaimable(const info::SystemMemory& memory,
                                                       info::MemoryUsage& out) const
{
    out = info::MemoryUsage{};
    Bytes total(0);
    Bytes free(0);
    if (util::Result result = systemMemoryPhysicalTotal(memory, total); result.isError()) {
        return result;
    }
    if (util::Result result = systemMemoryPhysicalFree(memory, free); result.isError()) {
        return result;
    }
    util::Log* log = debugLog(debugbits::SYSTEM_MEMORY);
    const bool verbose = util::Log::isLoggable(log, util::Log::LEVEL_INFO);
    Bytes reclaimable(0);
    if (util::Result result = systemMemoryPhysicalReclaimable(memory, reclaimable);
        result.isError()) {
        if (verbose) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "Could not get reclaimable memory, setting to 0: {}", result);
        }
        // The reset is needed because a failed sum can leave a partial value in the variable.
        reclaimable = Bytes(0);
    }
    Bytes available(0);
    if (util::Result result = systemMemoryPhysicalAvailable(memory, available); result.isError()) {
        if (verbose) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_INFO,
                "Could not get available memory, setting to same value as free ({}): {}", free,
                result);
        }
        // Free memory is the cautious substitute: it replaces any partial sum and claims nothing
        // beyond what MemFree reports.
        available = free;
    }
    out = info::MemoryUsage(total, free, reclaimable, available, free.get() <= total.get());
    return {};
}

util::Result Info::systemMemorySwap(const info::SystemMemory& memory, info::MemoryUsage& out) const
{
    out = info::MemoryUsage{};
    Bytes total(0);
    Bytes free(0);
    if (util::Result result = systemMemorySwapTotal(memory, total); result.isError()) {
        return result;
    }
    if (util::Result result = systemMemorySwapFree(memory, free); result.isError()) {
        return result;
    }
    // Swap has nothing to reclaim, so reclaimable is 0 and available equals free. A machine
    // without swap gives 0 for both sizes and still passes the comparison of free with total.
    out = info::MemoryUsage(total, free, Bytes(0), free, free.get() <= total.get());
    return {};
}

// The first call in the process decides the value for all Info objects, including the proc root or
// simulation data it comes from. Callers arriving meanwhile wait in call_once until the value is
// set.
Bytes Info::immutableSystemMemoryPhysicalTotal() const
{
    std::call_once(g_physicalTotalOnce, [this] {
        util::Log* log = getLog();
        const bool warn = util::Log::isLoggable(log, util::Log::LEVEL_WARNING);
        try {
            info::SystemMemory memory;
            if (util::Result result = systemMemory(memory); result.isError()) {
                if (warn) {
                    util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                            "{}: Failed to read system memory data: {}",
                                            IMMUTABLE_TOTAL, result);
                }
                // A normal return counts as done for call_once, so a failed read isn't tried again
                // and the total remains 0 for the life of the process.
                return;
            }
            Bytes total(0);
            if (util::Result result = systemMemoryPhysicalTotal(memory, total); result.isError()) {
                if (warn) {
                    util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                            "{}: Failed to read total physical system memory: {}",
                                            IMMUTABLE_TOTAL, result);
                }
                return;
            }
            g_physicalTotal = total;
            if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                        "{}: One-time read of total physical system memory: {}",
                                        IMMUTABLE_TOTAL, total);
            }
        } catch (const std::exception& e) {
            // An exception that left the lambda would reach the caller and make call_once run it
            // again on the next call. Catching it here treats it like any other failure.
            if (warn) {
                util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                        "{}: Exception when reading system memory: {}",
                                        IMMUTABLE_TOTAL, e.what());
            }
        }
    });
    // Reading without a lock is fine, because call_once makes the finished write visible to each
    // thread that returns from it.
    return g_physicalTotal;
}

} // namespace osapi
