#include <util/ccsid/Ccsid.h>

namespace util::ccsid {

const char* toString(std::uint16_t ccsid) noexcept
{
    switch (ccsid) {
    case CCSID_INVALID:
        return "CCSID_INVALID";
    case EBCDIC:
        return "EBCDIC";
    case ASCII7:
        return "ASCII7";
    case ISO8859_1:
        return "ISO8859_1";
    case IBM1047:
        return "IBM1047";
    case UTF16BE_IBM_PUA:
        return "UTF16BE_IBM_PUA";
    case UTF16BE:
        return "UTF16BE";
    case UTF16LE_IBM_PUA:
        return "UTF16LE_IBM_PUA";
    case UTF16LE:
        return "UTF16LE";
    case UTF16_IBM_PUA:
        return "UTF16_IBM_PUA";
    case UTF16:
        return "UTF16";
    case UTF8_IBM_PUA_1208:
        return "UTF8_IBM_PUA_1208";
    case UTF8:
        return "UTF8";
    case WIN_LATIN1:
        return "WIN_LATIN1";
    case UTF8_UNICODE2_IBM_PUA:
        return "UTF8_UNICODE2_IBM_PUA";
    case UTF16LE_UNICODE3_IBM_PUA:
        return "UTF16LE_UNICODE3_IBM_PUA";
    case UTF16LE_UNICODE3:
        return "UTF16LE_UNICODE3";
    case UTF16BE_UNICODE4_IBM_PUA:
        return "UTF16BE_UNICODE4_IBM_PUA";
    case UTF16BE_UNICODE6:
        return "UTF16BE_UNICODE6";
    default:
        // Spelled this way in every log and support tool that reads it.
        return "CSSID_UNKNOWN";
    }
}

} // namespace util::ccsid
