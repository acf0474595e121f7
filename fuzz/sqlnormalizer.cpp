// The SQL normaliser and the URL functions on arbitrary bytes. The first byte picks the output
// limit and the JSON switch; the rest is the statement, NUL-terminated in a block of its own.

#include <util/normalizer/UrlNormalizer.h>
#include <util/normalizer/sql/Normalizer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const unsigned control = data[0];
    const std::size_t length = size - 1;
    const std::unique_ptr<char[]> sql(new char[length + 1]);
    std::memcpy(sql.get(), data + 1, length);
    sql[length] = '\0';

    static util::normalizer::sql::Normalizer normalizer;
    const std::size_t maxLength = (control & 0x7f) * 16;
    std::string out;
    std::string command;
    normalizer.normalize(sql.get(), maxLength, (control & 0x80) != 0, out, &command);
    if (out.size() > maxLength) {
        __builtin_trap();
    }

    const std::string_view url(sql.get(), length);
    std::string ids;
    util::normalizer::replaceIds(url, ids, (control & 1) != 0);
    std::string withoutUser;
    util::normalizer::removeUserInfo(url, withoutUser);
    return 0;
}
