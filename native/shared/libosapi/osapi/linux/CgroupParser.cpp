/*
 * Turns the text of cgroup control files into typed values: single items, fixed-size arrays,
 * key/value maps, lists, number ranges and pressure lines. A reader first goes through `openFile`,
 * which asks the `CgroupMounts` object for the controller's directory, loads the whole file and
 * hands back a string stream, so that parsing works on a copy in memory and not on a descriptor.
 * Failures travel as a `util::Result` inside `tl::expected`; the `CgroupParser` functions turn a
 * `std::exception` into such a result too, except `exists`, which answers false. The caller owns
 * the `once` flag that limits the logging of a file's content to one read. The helpers in the
 * unnamed namespaces hold the strict number grammar, and the functions at the end build on the
 * same readers.
 */
#include <osapi/linux/CgroupParser.h>

#include <osapi/detail/RegularFile.h>
#include <osapi/linux/detail/CgroupLog.h>

#include <fmt/ranges.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <unistd.h>

namespace osapi::linux {

using cgroup::Controller;

namespace {

using detail::logAt;

// Serves both as the growth step of the buffer and as the end test: a read that returns fewer
// bytes than this ends the file.
constexpr std::size_t READ_BLOCK = 4096;

// Keeps the errno value as a system error code beside the text, so that a caller can tell a
// missing file from one that can't be parsed.
util::Result errnoResult(int error, std::string message)
{
    return util::Result(error, std::system_category(), std::move(message));
}

/// The whole file, through a close-on-exec, non-blocking descriptor of a regular file.
util::Result readWholeFile(const std::string& path, std::string& content)
{
    // Cleared so that a failure which sets no errno isn't reported with a code left over from some
    // earlier call.
    errno = 0;
    const int fd = osapi::detail::openRegularFile(path.c_str());
    if (fd < 0) {
        return errnoResult(errno, fmt::format("could not open '{}'", path));
    }
    // The size of a kernel-generated file isn't known reliably beforehand, so blocks are read
    // until one comes back short. Content of 5000 bytes takes two rounds, 4096 and then 904;
    // content of exactly 4096 bytes takes a second round that returns 0. This relies on
    // `readFully` returning a short count at the end of the file only.
    for (;;) {
        const std::size_t done = content.size();
        content.resize(done + READ_BLOCK);
        const ssize_t got = osapi::detail::readFully(fd, content.data() + done, READ_BLOCK);
        if (got < 0) {
            // Saved before `close`, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            // Drops the blocks read so far together with the zero bytes `resize` added, so a
            // failed read leaves no partial text behind.
            content.clear();
            return errnoResult(error, fmt::format("could not read '{}'", path));
        }
        // Cuts off the zero bytes that `resize` added beyond what was read; otherwise they would
        // end up in the parsed text.
        content.resize(done + static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < READ_BLOCK) {
            break;
        }
    }
    ::close(fd);
    return {};
}

/// The pieces of `text` between delimiters as std::getline gives them: a delimiter at the
/// very end opens no further piece.
std::vector<std::string_view> getlinePieces(std::string_view text, char delimiter)
{
    // The pieces are views into `text`, which must outlive them. With '-' as the delimiter, "1-2"
    // gives "1" and "2", "-1" gives an empty piece and "1", "1-" gives just "1", and an empty text
    // gives no piece at all.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

/// "a" or "a<delimiter>b" as the pair (a, b); an error with code 0 otherwise.
tl::expected<std::pair<std::int32_t, std::int32_t>, util::Result>
parseRange(std::string_view function, const std::string& range, char delimiter)
{
    const auto fail = [&](std::string_view what) {
        return tl::make_unexpected(util::Result(
            fmt::format("{}: Failed to parse range '{}' - {}", function, range, what)));
    };
    std::int32_t numbers[2] = {0, 0};
    std::size_t count = 0;
    for (std::string_view piece : getlinePieces(range, delimiter)) {
        // Checked before the number is stored, since `numbers` has room for two: the third piece
        // of "1-2-3" ends here.
        if (count == 2) {
            return fail(fmt::format("more that one delimiter '{}' found!", delimiter));
        }
        // `from_chars` would take a leading '-', so the digits are checked first. An empty piece
        // passes this loop and is refused by the test below.
        for (char c : piece) {
            if (c < '0' || c > '9') {
                return fail("non-numeric characters detected!");
            }
        }
        std::int32_t number = 0;
        const auto [end, error] =
            std::from_chars(piece.data(), piece.data() + piece.size(), number);
        // Catches the empty first piece of "-5" when the delimiter is '-', and a number such as
        // 2147483648 that consists of digits but doesn't fit in 32 bits.
        if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) {
            return fail("string to number conversion error");
        }
        numbers[count++] = number;
    }
    // Only an empty `range` gets here, because any other text gives at least one piece.
    if (count == 0) {
        return fail("invalid range format");
    }
    if (count == 1) {
        // A trailing delimiter leaves no piece of its own, so "7-" looks like a single 7 up to
        // here. Printing the number back and comparing exposes it; "07" is refused the same way,
        // while "7" becomes the pair (7, 7).
        if (std::to_string(numbers[0]) != range) {
            return fail("incomplete range detected");
        }
        return std::make_pair(numbers[0], numbers[0]);
    }
    // Both are non-negative, so the difference can't overflow; the size b - a + 1 must.
    const std::int64_t difference = std::int64_t{numbers[1]} - numbers[0];
    // "5-3" gives -2 and is refused. "0-2147483647" is refused because its size, 2147483648,
    // doesn't fit in an int32; "0-2147483646" is the longest range from 0 that passes.
    if (difference < 0 || difference >= std::numeric_limits<std::int32_t>::max()) {
        return fail(fmt::format("invalid range detected: {}..{}", numbers[0], numbers[1]));
    }
    return std::make_pair(numbers[0], numbers[1]);
}

/// One item by formatted input. A number must be a whole word of decimal digits (with a
/// leading '-' only for a signed type) within the type's range: the stream itself would read
/// "-5" as a huge unsigned number and "12abc" as 12. On failure errno is ERANGE for a number
/// out of range, as the stream sets it.
template <typename T>
bool extract(std::istream& in, T& item)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return static_cast<bool>(in >> item);
    } else {
        std::string word;
        // At the end of the stream errno stays as the caller set it, which is why the callers
        // clear it before extracting.
        if (!(in >> word)) {
            return false;
        }
        const char* const last = word.data() + word.size();
        const auto [end, error] = std::from_chars(word.data(), last, item);
        // `end != last` refuses "12abc", where the conversion stops after 12. The word "max",
        // which cgroup v2 writes for "no limit", fails for a number type as well, so files that
        // may hold it have to be read as strings.
        if (error != std::errc() || end != last) {
            if (error == std::errc::result_out_of_range) {
                errno = ERANGE;
            }
            // Leaves the stream in the state a failed `>>` would, so that further extractions from
            // it fail too.
            in.setstate(std::ios::failbit);
            return false;
        }
        return true;
    }
}

/// The parse error of `value`, `values` and `keyValues`: errno at the failed extraction.
template <typename... Args>
util::Result extractionFailure(fmt::format_string<Args...> format, Args&&... args)
{
    // Taken before the message is formatted, because formatting may change errno.
    const int error = errno;
    return errnoResult(error, fmt::format(format, std::forward<Args>(args)...));
}

// Carries text only and no system code, unlike `errnoResult`; `function` tells which entry point
// caught the exception.
util::Result exceptionResult(std::string_view function, const std::exception& e)
{
    return util::Result(fmt::format("{}: {}", function, e.what()));
}

} // namespace

// The version is asked for before the path, so a mounts object that can't name one fails with its
// own error and no file is touched. The returned stream owns the text, and the returned path is
// there for the callers' error messages.
CgroupParser::Expected<CgroupParser::OpenedFile>
CgroupParser::openFile(const CgroupMounts& mounts, const std::string& cgroupPath,
                       Controller controller, const std::filesystem::path& file,
                       std::atomic_flag& once, util::Log* log)
{
    try {
        // The null test comes first, so a call without a log doesn't use up the flag, and a later
        // call with one can still log the content.
        const bool firstRead = log != nullptr && !once.test_and_set();
        const auto version = mounts.version();
        if (!version) {
            return tl::make_unexpected(version.error());
        }
        const auto directory = mounts.controllerPath(controller, cgroupPath);
        if (!directory) {
            return tl::make_unexpected(directory.error());
        }
        OpenedFile opened;
        // `file` must be relative: joining an absolute path would replace the directory instead of
        // extending it.
        opened.path = (*directory / file).string();
        std::string content;
        util::Result read = readWholeFile(opened.path, content);
        if (read.isError()) {
            return tl::make_unexpected(std::move(read));
        }
        if (firstRead) {
            logAt(log, util::Log::LEVEL_INFO, "CgroupParser: From '{}' read '{}'", opened.path,
                  content);
        }
        // Has to follow the logging, since the move gives the text away.
        opened.stream.str(std::move(content));
        return opened;
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// Takes the first word and ignores whatever follows: from "max 100000" the string form returns
// "max". An empty file is an error, not a default value.
template <typename T>
CgroupParser::Expected<T> CgroupParser::value(const CgroupMounts& mounts,
                                              const std::string& cgroupPath, Controller controller,
                                              const std::filesystem::path& file,
                                              std::atomic_flag& once, util::Log* log)
{
    try {
        auto opened = openFile(mounts, cgroupPath, controller, file, once, log);
        if (!opened) {
            return tl::make_unexpected(opened.error());
        }
        T item{};
        // With errno cleared, the reported code is ERANGE for a number out of range and 0 for an
        // empty file or a malformed word.
        errno = 0;
        if (!extract(opened->stream, item)) {
            return tl::make_unexpected(
                extractionFailure("{}: Failed to parse file '{}' for a single value",
                                  ZQ_CGROUP_FUNCTION, opened->path));
        }
        return item;
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// All N items or an error, never a partly filled array. Line breaks count as plain whitespace, and
// text after the Nth item is ignored: "max 100000" with two strings gives {"max", "100000"}.
template <typename T, std::size_t N>
CgroupParser::Expected<std::array<T, N>>
CgroupParser::values(const CgroupMounts& mounts, const std::string& cgroupPath,
                     Controller controller, const std::filesystem::path& file,
                     std::atomic_flag& once, util::Log* log)
{
    try {
        auto opened = openFile(mounts, cgroupPath, controller, file, once, log);
        if (!opened) {
            return tl::make_unexpected(opened.error());
        }
        std::array<T, N> items{};
        errno = 0;
        for (T& item : items) {
            if (!extract(opened->stream, item)) {
                return tl::make_unexpected(
                    extractionFailure("{}: Failed to parse file '{}' for {} value{}",
                                      ZQ_CGROUP_FUNCTION, opened->path, N, N == 1 ? "" : "s"));
            }
        }
        return items;
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// Reads the file as a run of "key number" pairs. `keys` is a copy used as the list of what is
// still wanted, so reading stops once it is empty: for "a 1 b 2 c 3" and the key b, the pair a is
// dropped, b is taken and c is never looked at. Numbers of unwanted keys must still parse as T, or
// the search ends there.
template <typename T, bool keysAreOptional>
CgroupParser::Expected<std::map<std::string, T>>
CgroupParser::keyValues(const CgroupMounts& mounts, const std::string& cgroupPath,
                        Controller controller, const std::filesystem::path& file,
                        std::set<std::string> keys, std::atomic_flag& once, util::Log* log)
{
    try {
        auto opened = openFile(mounts, cgroupPath, controller, file, once, log);
        if (!opened) {
            return tl::make_unexpected(opened.error());
        }
        std::map<std::string, T> found;
        while (!keys.empty()) {
            std::string key;
            T item{};
            errno = 0;
            if (!(opened->stream >> key) || !extract(opened->stream, item)) {
                // With optional keys, the end of the file and a malformed pair both end the
                // search, and the map holds what was found before. With required keys this is an
                // error, and its message lists just the keys still missing, because those found
                // are already erased.
                if constexpr (keysAreOptional) {
                    break;
                } else {
                    return tl::make_unexpected(
                        extractionFailure("{}: Failed to parse file '{}' for search keys: {}",
                                          ZQ_CGROUP_FUNCTION, opened->path, keys));
                }
            }
            // Erasing the key also settles duplicates: the first number wins, as a second
            // occurrence is no longer wanted.
            if (keys.erase(key) != 0) {
                found.emplace(std::move(key), item);
            }
        }
        return found;
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// Empty tokens are dropped, but whitespace is kept: "0-3,,7" followed by a newline gives "0-3" and
// "7" with the newline still attached. An empty file gives an empty list, not an error.
CgroupParser::Expected<std::vector<std::string>>
CgroupParser::delimitedValues(const CgroupMounts& mounts, const std::string& cgroupPath,
                              Controller controller, const std::filesystem::path& file,
                              char delimiter, std::atomic_flag& once, util::Log* log)
{
    try {
        auto opened = openFile(mounts, cgroupPath, controller, file, once, log);
        if (!opened) {
            return tl::make_unexpected(opened.error());
        }
        std::vector<std::string> tokens;
        std::string token;
        while (std::getline(opened->stream, token, delimiter)) {
            if (!token.empty()) {
                // `token` may be moved from here because `getline` clears it before filling it
                // again.
                tokens.push_back(std::move(token));
            }
        }
        return tokens;
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// Both ends are included: "2-5" gives 2, 3, 4, 5 and "7" gives 7 alone.
CgroupParser::Expected<std::vector<int>>
CgroupParser::positiveNumbersFromRange(const std::string& range, char delimiter)
{
    try {
        const auto bounds = parseRange(ZQ_CGROUP_FUNCTION, range, delimiter);
        if (!bounds) {
            return tl::make_unexpected(bounds.error());
        }
        const auto [first, last] = *bounds;
        // Listing every number of "0-2147483646" would take 8 GiB: the list form is bounded,
        // counting goes through the pair alone.
        if (std::int64_t{last} - first + 1 > MAX_RANGE_LIST_SIZE) {
            return tl::make_unexpected(
                util::Result(fmt::format("{}: Failed to parse range '{}' - invalid range "
                                         "detected: {}..{}",
                                         ZQ_CGROUP_FUNCTION, range, first, last)));
        }
        std::vector<int> numbers;
        numbers.reserve(static_cast<std::size_t>(last - first) + 1);
        // The counter is 64 bits wide because it must step past `last`: with `last` at 2147483647
        // an int would overflow on the final increment.
        for (std::int64_t number = first; number <= last; ++number) {
            numbers.push_back(static_cast<int>(number));
        }
        return numbers;
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// Sums the sizes of the comma-separated ranges: "0-3,8" gives 4 + 1 = 5. Overlaps aren't merged,
// so "0-3,2" gives 5 as well. One bad token fails the whole count.
CgroupParser::Expected<std::int32_t>
CgroupParser::positiveNumbersCount(const CgroupMounts& mounts, const std::string& cgroupPath,
                                   Controller controller, const std::filesystem::path& file,
                                   std::atomic_flag& once, util::Log* log, bool removeWhitespace)
{
    try {
        auto tokens = delimitedValues(mounts, cgroupPath, controller, file, ',', once, log);
        if (!tokens) {
            return tl::make_unexpected(tokens.error());
        }
        std::int64_t count = 0;
        for (std::string& token : *tokens) {
            // Without this, the newline that ends the file stays in the last token and
            // `parseRange` refuses it as non-numeric.
            if (removeWhitespace) {
                std::erase_if(token,
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
            }
            // Same grammar and messages as the list form, without building the list.
            const auto bounds =
                parseRange("osapi::linux::CgroupParser::positiveNumbersFromRange", token, '-');
            if (!bounds) {
                return tl::make_unexpected(bounds.error());
            }
            count += std::int64_t{bounds->second} - bounds->first + 1;
            // Tested after each token, so the 64-bit sum stays below twice the int32 maximum and
            // can't overflow itself.
            if (count > std::numeric_limits<std::int32_t>::max()) {
                return tl::make_unexpected(util::Result(fmt::format(
                    "{}: Failed to count '{}': more than {} numbers listed", ZQ_CGROUP_FUNCTION,
                    file.string(), std::numeric_limits<std::int32_t>::max())));
            }
        }
        return static_cast<std::int32_t>(count);
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// Any kind of file counts, a directory too. Failures give false, so false doesn't prove that the
// file is missing.
bool CgroupParser::exists(const CgroupMounts& mounts, const std::string& cgroupPath,
                          Controller controller, const std::filesystem::path& file, util::Log* log)
{
    try {
        if (!mounts.version()) {
            return false;
        }
        const auto directory = mounts.controllerPath(controller, cgroupPath);
        if (!directory) {
            return false;
        }
        const std::filesystem::path path = *directory / file;
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(path, error);
        // The type decides before `error` is looked at, because a missing file may set `error` too
        // and is a normal answer here. Only `none`, where the status couldn't be determined, goes
        // on to the warning.
        if (status.type() != std::filesystem::file_type::none) {
            return status.type() != std::filesystem::file_type::not_found;
        }
        if (error) {
            logAt(log, util::Log::LEVEL_WARNING,
                  "CgroupParser::exists: File/Path access caused error {}:{}", path.string(),
                  error.value());
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

/// Why a field of a pressure line was refused; empty when it was taken.
std::string parseAverage(std::string_view piece, std::string_view name, double& out)
{
    const std::size_t equals = piece.find('=');
    // Refusing an empty value here also guarantees that `number.front()` below has a character to
    // look at.
    if (equals == std::string_view::npos || piece.substr(0, equals) != name ||
        equals + 1 == piece.size()) {
        return fmt::format("failed to parse \"{}\"", piece);
    }
    const std::string number(piece.substr(equals + 1));
    try {
        std::size_t used = 0;
        // `stod` stops quietly at the first character it can't use, so `used` is compared with the
        // length: "0.12x" uses 4 of 5 characters and is refused. `out` may be written even then;
        // the caller drops its result when a problem is reported.
        out = std::stod(number, &used);
        // The kernel writes "<digits>.<digits>": no sign, NaN or infinity.
        if (used != number.size() || !std::isdigit(static_cast<unsigned char>(number.front())) ||
            !std::isfinite(out)) {
            return fmt::format("failed to parse \"{}\"", piece);
        }
    } catch (const std::exception& e) {
        // The name's form depends on the C++ runtime; GCC and Clang on Linux give a mangled one
        // such as "St16invalid_argument". A leading '*' is a marker and not part of the name.
        std::string_view type = typeid(e).name();
        if (!type.empty() && type.front() == '*') {
            type.remove_prefix(1);
        }
        return fmt::format("failed to parse \"{}\" with exception: {}(\"{}\")", piece, type,
                           e.what());
    } catch (...) {
        return fmt::format("failed to parse \"{}\" with unknown exception", piece);
    }
    return {};
}

// Takes whole decimal numbers up to 18446744073709551615; one more is out of range for
// `from_chars` and refused, as is "total=" with nothing behind it. Returns the reason, or an empty
// string on success, like `parseAverage`.
std::string parseTotal(std::string_view piece, std::uint64_t& out)
{
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos || piece.substr(0, equals) != "total") {
        return fmt::format("failed to parse \"{}\"", piece);
    }
    const std::string_view digits = piece.substr(equals + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    const bool allDigits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!allDigits || error != std::errc() || end != digits.data() + digits.size()) {
        return fmt::format("failed to parse \"{}\"", piece);
    }
    return {};
}

} // namespace

// Expects the exact form "some avg10=0.12 avg60=0.05 avg300=0.01 total=1234", with the fields in
// this order; that line gives the averages 0.12, 0.05 and 0.01 and the total 1234.
CgroupParser::Expected<info::ContainerPressureValues::ContainerPressureValue>
CgroupParser::parsePressureInfoLine(std::string_view line, PressureInfoLineType type)
{
    try {
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        for (;;) {
            const std::size_t blank = line.find(' ', start);
            // For the last piece `blank` is npos, and `substr` cuts the huge length down to what
            // is left. Blanks aren't merged: a double or trailing blank adds an empty piece, and
            // the count of 5 no longer holds.
            pieces.push_back(line.substr(start, blank - start));
            if (blank == std::string_view::npos) {
                break;
            }
            start = blank + 1;
        }
        info::ContainerPressureValues::ContainerPressureValue result;
        std::string problem;
        if (pieces.size() != 5) {
            problem = fmt::format("expected 5 tokens, found {}", pieces.size());
        } else if (pieces[0] != fmt::format("{}", type)) {
            problem =
                fmt::format("expected first token to be \"{}\", found \"{}\"", type, pieces[0]);
        } else {
            problem = parseAverage(pieces[1], "avg10", result.average10);
            // Each field is parsed only while there is no problem yet, so the message names the
            // first bad field.
            if (problem.empty()) {
                problem = parseAverage(pieces[2], "avg60", result.average60);
            }
            if (problem.empty()) {
                problem = parseAverage(pieces[3], "avg300", result.average300);
            }
            if (problem.empty()) {
                problem = parseTotal(pieces[4], result.total);
            }
        }
        if (!problem.empty()) {
            return tl::make_unexpected(
                util::Result(fmt::format("{}: Failed to parse pressure info line \"{}\": {}",
                                         ZQ_CGROUP_FUNCTION, line, problem)));
        }
        return result;
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// The "some" line is required and the "full" line optional, as some kernels give only "some" for
// the cpu. Lines after the second aren't read.
CgroupParser::Expected<info::ContainerPressureValues>
CgroupParser::parsePressureInfo(const CgroupMounts& mounts, const std::string& cgroupPath,
                                Controller controller, const std::filesystem::path& file,
                                std::atomic_flag& once, util::Log* log)
{
    try {
        auto opened = openFile(mounts, cgroupPath, controller, file, once, log);
        if (!opened) {
            return tl::make_unexpected(opened.error());
        }
        const auto emptyLine = [&] {
            return tl::make_unexpected(util::Result(fmt::format(
                "{}: Empty line in pressure info file {}!", ZQ_CGROUP_FUNCTION, file.string())));
        };
        std::string line;
        // An empty file and an empty first line end in the same error.
        if (!std::getline(opened->stream, line) || line.empty()) {
            return emptyLine();
        }
        auto some = parsePressureInfoLine(line, PressureInfoLineType::some);
        if (!some) {
            return tl::make_unexpected(some.error());
        }
        // The newline ending the first line opens no second one, so a file with just "some" takes
        // this return. A second newline does give an empty line, which is an error below.
        if (!std::getline(opened->stream, line)) {
            return info::ContainerPressureValues(*some, {});
        }
        if (line.empty()) {
            return emptyLine();
        }
        auto full = parsePressureInfoLine(line, PressureInfoLineType::full);
        if (!full) {
            return tl::make_unexpected(full.error());
        }
        return info::ContainerPressureValues(*some, *full);
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// The forms the readers use.
template CgroupParser::Expected<unsigned long>
CgroupParser::value<unsigned long>(const CgroupMounts&, const std::string&, Controller,
                                   const std::filesystem::path&, std::atomic_flag&, util::Log*);
// The templates are defined in this source file, so other sources can link only to the forms
// instantiated here; using a further type there needs its own line in this list.
template CgroupParser::Expected<long> CgroupParser::value<long>(const CgroupMounts&,
                                                                const std::string&, Controller,
                                                                const std::filesystem::path&,
                                                                std::atomic_flag&, util::Log*);
template CgroupParser::Expected<std::string>
CgroupParser::value<std::string>(const CgroupMounts&, const std::string&, Controller,
                                 const std::filesystem::path&, std::atomic_flag&, util::Log*);
template CgroupParser::Expected<std::array<std::string, 2>>
CgroupParser::values<std::string, 2>(const CgroupMounts&, const std::string&, Controller,
                                     const std::filesystem::path&, std::atomic_flag&, util::Log*);
template CgroupParser::Expected<std::map<std::string, unsigned long>>
CgroupParser::keyValues<unsigned long, false>(const CgroupMounts&, const std::string&, Controller,
                                              const std::filesystem::path&, std::set<std::string>,
                                              std::atomic_flag&, util::Log*);
// With optional keys the returned map may lack some of them or be empty, so callers have to look a
// key up before using it.
template CgroupParser::Expected<std::map<std::string, unsigned long>>
CgroupParser::keyValues<unsigned long, true>(const CgroupMounts&, const std::string&, Controller,
                                             const std::filesystem::path&, std::set<std::string>,
                                             std::atomic_flag&, util::Log*);

namespace cgroup {

// An empty controller list is a valid answer and gives an empty set; a version other than v2,
// hybrid hosts included if they report another one, is an error.
tl::expected<std::unordered_set<std::string>, util::Result>
enabledControllers(const CgroupMounts& mounts, util::Log* log, const std::string& cgroupPath)
{
    try {
        const auto version = mounts.version();
        if (!version) {
            return tl::make_unexpected(version.error());
        }
        if (*version != Version::v2) {
            return tl::make_unexpected(util::Result(
                fmt::format("{}: List of enabled controllers is only available for cgroup v2",
                            ZQ_CGROUP_FUNCTION)));
        }
        // One flag for the whole process: the content is logged for the first cgroup asked about
        // and not for others later.
        static std::atomic_flag once;
        // The controller only selects the directory. In v2 the controllers share one hierarchy, so
        // cpu stands in for all of them.
        auto opened = CgroupParser::openFile(mounts, cgroupPath, Controller::cpu,
                                             "cgroup.controllers", once, log);
        if (!opened) {
            return tl::make_unexpected(opened.error());
        }
        std::unordered_set<std::string> words;
        std::string word;
        while (opened->stream >> word) {
            words.insert(word);
        }
        return words;
    } catch (const std::exception& e) {
        return tl::make_unexpected(exceptionResult(ZQ_CGROUP_FUNCTION, e));
    }
}

// False means that the list was read and lacks the controller; on a host that isn't v2 the answer
// is an error instead, so callers must check for it before using the bool.
tl::expected<bool, util::Result> isControllerEnabled(Controller controller,
                                                     const CgroupMounts& mounts, util::Log* log,
                                                     const std::string& cgroupPath)
{
    const auto words = enabledControllers(mounts, log, cgroupPath);
    if (!words) {
        return tl::make_unexpected(words.error());
    }
    for (const std::string& word : *words) {
        // Compares enum values and not text, so `controllerFromString` alone decides which
        // spellings count.
        if (controllerFromString(word) == controller) {
            return true;
        }
    }
    return false;
}

std::int64_t normalizeMemoryLimit(std::int64_t value, int pageSize) noexcept
{
    // A page size of 0 or less can't come from the system; don't divide by it.
    const std::int64_t page = pageSize > 0 ? pageSize : 1;
    // cgroup v1 reports "no limit" as the largest 64-bit value rounded down to a whole page. With
    // 4096-byte pages that is 9223372036854771712.
    const std::int64_t noLimit = std::numeric_limits<std::int64_t>::max() / page * page;
    // 0 stands for "no limit" in the result. 1073741824 comes back unchanged, and so does a
    // negative value, since it is below the bound.
    return value < noLimit ? value : 0;
}

} // namespace cgroup

} // namespace osapi::linux

// The words are spelled as the kernel writes them at the start of a pressure line.
const char* util::EnumNames<osapi::linux::PressureInfoLineType>::shortName(
    osapi::linux::PressureInfoLineType value) noexcept
{
    switch (value) {
    case osapi::linux::PressureInfoLineType::some:
        return "some";
    case osapi::linux::PressureInfoLineType::full:
        return "full";
    }
    // Reached only for a value that is none of the enumerators, for instance one made by a cast;
    // callers must be ready for the null pointer.
    return nullptr;
}
