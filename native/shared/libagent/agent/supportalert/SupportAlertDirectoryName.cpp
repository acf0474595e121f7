/*
 * Recognises alert directory names and turns their time stamp into epoch microseconds. A name is
 * split at underscores, its fixed-width time fields are read one by one, and APR converts them as
 * UTC. The caller's outputs are written only once every check has passed.
 */
#include <agent/supportalert/SupportAlertDirectoryName.h>

#include <apr_time.h>

#include <locale>
#include <sstream>
#include <vector>

namespace agent::supportalert {

namespace {

// "a__b_" gives "a", "b" and "": the second "_" of the run opens no piece, but the last one does.
// An empty name gives one empty piece.
std::vector<std::string> splitNamePieces(const std::string& name)
{
    std::vector<std::string> pieces(1);
    bool inSeparator = false;
    for (const char c : name) {
        if (c == '_') {
            if (!inSeparator) {
                pieces.emplace_back();
            }
            inSeparator = true;
        } else {
            pieces.back() += c;
            inSeparator = false;
        }
    }
    return pieces;
}

/// Stream extraction in the classic locale that must take the whole text.
template <class T>
bool readWhole(const std::string& text, T& value)
{
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    stream >> value;
    // Reaching the end proves that no character was left over: "12a" yields 12 but stops before
    // the "a", so it is refused.
    return !stream.fail() && stream.eof();
}

} // namespace

std::size_t countNamePieces(const std::string& name)
{
    return splitNamePieces(name).size();
}

bool parseSupportAlertDirectoryName(const std::string& name, std::int64_t& timestamp,
                                    std::uint64_t& pid)
{
    const std::vector<std::string> pieces = splitNamePieces(name);
    // A name with a third piece, such as a thread id after the process id, is refused too.
    if (pieces.size() != 2) {
        return false;
    }
    const std::string& time = pieces[0];
    if (time.size() != 14 && time.size() != 20) {
        return false;
    }
    // micros stays 0 for the 14-digit form, which has no such field.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
    if (!readWhole(time.substr(0, 4), year) || !readWhole(time.substr(4, 2), month) ||
        !readWhole(time.substr(6, 2), day) || !readWhole(time.substr(8, 2), hour) ||
        !readWhole(time.substr(10, 2), minute) || !readWhole(time.substr(12, 2), second) ||
        (time.size() == 20 && !readWhole(time.substr(14, 6), micros))) {
        return false;
    }
    std::uint64_t parsedPid = 0;
    if (!readWhole(pieces[1], parsedPid)) {
        return false;
    }
    if (month > 12 || day >= 32 || hour > 23 || minute >= 60 || second >= 60) {
        return false;
    }
    apr_time_exp_t exploded = {};
    // APR counts years from 1900 and months from 0, so year 2000, month 1 becomes 100 and 0. The
    // zeroed tm_gmtoff makes the time count as UTC.
    exploded.tm_year = year - 1900;
    exploded.tm_mon = month - 1;
    exploded.tm_mday = day;
    exploded.tm_hour = hour;
    exploded.tm_min = minute;
    exploded.tm_sec = second;
    exploded.tm_usec = micros;
    apr_time_t converted = 0;
    if (apr_time_exp_gmt_get(&converted, &exploded) != APR_SUCCESS) {
        return false;
    }
    timestamp = converted;
    pid = parsedPid;
    return true;
}

} // namespace agent::supportalert
