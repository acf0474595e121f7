#include <util/checksum/encode/Hex.h>

#include <util/ErrorText.h>
#include <util/checksum/encode/Error.h>

#include <basics/string/FromHexErrorCategory.h>
#include <basics/string/Hex.h>

#include <string>
#include <string_view>
#include <system_error>

namespace util::checksum::encode {

namespace {

[[noreturn]] void throwInvalidHex(const std::error_code& error)
{
    throw Error("util::checksum::encode::Hex: could not decode checksum, invalid hex: " +
                util::errorCodeText(error));
}

} // namespace

std::uint16_t Hex::decode(const char* digits)
{
    if (digits == nullptr) {
        throwInvalidHex(make_error_code(basics::string::FromHexError::nullInput));
    }
    std::string bytes;
    const auto decoded = basics::string::fromHex(std::string_view(digits, 4), bytes,
                                                 basics::string::FROM_HEX_REPLACE);
    if (!decoded) {
        throwInvalidHex(decoded.error());
    }
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                      static_cast<unsigned char>(bytes[1]));
}

} // namespace util::checksum::encode
