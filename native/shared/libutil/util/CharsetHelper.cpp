#include <util/CharsetHelper.h>

#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>

#include <fmt/format.h>

#include <langinfo.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <string_view>

namespace util {

namespace {

std::string toUpper(std::string text)
{
    // The global locale's classification, as the name comes from the locale too.
    std::use_facet<std::ctype<char>>(std::locale()).toupper(text.data(), text.data() + text.size());
    return text;
}

/// The leading decimal number of the text as atoi reads it (white space, a sign, digits),
/// but 0 when it does not fit an int, where atoi has no defined result.
apr_int32_t leadingNumber(const char* text) noexcept
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return 0;
    }
    return static_cast<apr_int32_t>(value);
}

/// The number after the prefix, one "-" skipped; 0 when there is none.
apr_int32_t numberAfterPrefix(const std::string& name, std::string_view prefix) noexcept
{
    std::size_t position = prefix.size();
    if (position < name.size() && name[position] == '-') {
        ++position;
    }
    return leadingNumber(name.c_str() + position);
}

} // namespace

CharsetHelper::CharsetHelper()
{
    // clang-format off
    add("CP037", 37, 12325, 16421, 8229, 24613, 32805, 20517, 28709, 4133, 0);
    add("CP1027", 5123, 0);
    add("CP1041", 1041, 5137, 0);
    add("CP1043", 1043, 904, 0);
    add("CP1046", 1046, 5142, 9238, 0);
    add("CP1047", 1047, 5143, 0);
    add(1047, "CP1047", "IBM-1047", "IBM1047", nullptr);
    add("CP1114", 1114, 5210, 29786, 0);
    add("CP1115", 1115, 5211, 0);
    add("CP1126", 1126, 5222, 25702, 0);
    add("CP1250", 1250, 5346, 0);
    add("CP1251", 1251, 5347, 0);
    add("CP1252", 1252, 1004, 5100, 25580, 5348, 0);
    add("CP1253", 1253, 5349, 0);
    add("CP1254", 1254, 5350, 0);
    add("CP1255", 1255, 5351, 0);
    add("CP1256", 1256, 5352, 0);
    add("CP1257", 1257, 5353, 0);
    add("CP1258", 1258, 5354, 0);
    add("CP1362", 1362, 5458, 0);
    add("CP1363", 1363, 5459, 9555, 13651, 0);
    add("CP1364", 1364, 5460, 0);
    add("CP1380", 1380, 5476, 0);
    add("CP1381", 1381, 5477, 0);
    add("CP1382", 1382, 5478, 0);
    add("CP1383", 1383, 5479, 9575, 0);
    add("CP1385", 1385, 5481, 0);
    add("CP1386", 1386, 5482, 0);
    add("CP1388", 1388, 5484, 0);
    add("CP273", 273, 4369, 0);
    add("CP277", 277, 4373, 0);
    add("CP278", 278, 4374, 0);
    add("CP280", 280, 4376, 0);
    add("CP284", 284, 8476, 4380, 0);
    add("CP285", 285, 4381, 0);
    add("CP290", 290, 8482, 33058, 4386, 12578, 0);
    add("CP297", 297, 8489, 4393, 0);
    add("CP300", 300, 16684, 4396, 8492, 12588, 0);
    add("CP301", 301, 4397, 24877, 8493, 0);
    add("CP33722C", 33722, 954, 5050, 9146, 13242, 0);
    add("CP420", 420, 4516, 8612, 12708, 16804, 0);
    add("CP424", 424, 4520, 8616, 12712, 0);
    add("CP437", 437, 41397, 12725, 8629, 37301, 16821, 45493, 33205, 4533, 20917, 49589, 53685, 25013, 29109, 0);
    add("CP500", 500, 37364, 49652, 29172, 20980, 25076, 16884, 12544, 8692, 61696, 61711, 61712, 8448, 53748, 12788, 4596, 256, 41460, 45556, 33268, 0);
    add("CP737", 737, 25313, 0);
    add("CP775", 775, 25351, 0);
    add("CP833", 833, 4929, 9025, 13121, 0);
    add("CP834", 834, 4930, 9026, 13122, 17218, 0);
    add("CP835", 835, 4931, 9027, 0);
    add("CP836", 836, 4932, 9028, 13124, 0);
    add("CP837", 837, 4933, 9029, 0);
    add("CP838", 838, 4934, 9030, 0);
    add("CP850", 850, 9042, 25426, 29522, 33618, 0);
    add("CP852", 852, 9047, 4948, 9044, 13140, 25428, 29524, 37716, 33620, 0);
    add("CP853", 853, 25429, 29525, 33621, 0);
    add("CP855", 855, 4951, 13143, 25431, 29527, 37719, 9048, 0);
    add("CP856", 856, 4952, 13144, 17240, 25432, 29528, 33624, 37720, 0);
    add("CP857", 857, 4953, 9049, 13145, 29529, 33625, 0);
    add("CP858", 858, 33623, 61698, 61697, 4954, 25434, 0);
    add("CP859", 859, 25435, 4955, 0);
    add("CP860", 860, 4956, 25436, 29532, 0);
    add("CP861", 861, 4957, 25437, 29533, 0);
    add("CP862", 862, 867, 4958, 4963, 25438, 25443, 29534, 0);
    add("CP863", 863, 4959, 25439, 29535, 0);
    add("CP864", 864, 4960, 9056, 13152, 17248, 21344, 25440, 29536, 33632, 37728, 41824, 45920, 50016, 0);
    add("CP865", 865, 25441, 29537, 4961, 0);
    add("CP866", 866, 4962, 25442, 0);
    add("CP868", 868, 4964, 9060, 13156, 25444, 29540, 33636, 37732, 41828, 0);
    add("CP869", 869, 4965, 9061, 13157, 25445, 29541, 33637, 37733, 0);
    add("CP870", 870, 4966, 0);
    add("CP871", 871, 4967, 0);
    add("CP874", 874, 13162, 25450, 29546, 4970, 9066, 0);
    add("CP875", 875, 4971, 0);
    add("CP897", 897, 9089, 13185, 33665, 4993, 37761, 0);
    add("CP918", 918, 5014, 0);
    add("CP921", 921, 25497, 0);
    add("CP922", 922, 25498, 0);
    add("CP927", 927, 5023, 0);
    add("CP930", 930, 5026, 13218, 17314, 0);
    add("CP933", 933, 5029, 9125, 13221, 17317, 0);
    add("CP935", 935, 5031, 9127, 13223, 0);
    add("CP937", 937, 5033, 0);
    add("CP939", 939, 5035, 9131, 0);
    add("CP942", 942, 5038, 25518, 29614, 0);
    add(942, "CP942", "CP942C", nullptr);
    add("CP943", 943, 9135, 13231, 5039, 0);
    add(943, "CP943", "CP943C", nullptr);
    add("CP947", 947, 5043, 9139, 13235, 17331, 21427, 0);
    add("CP948", 948, 938, 25524, 29620, 0);
    add("CP949", 949, 5045, 29621, 25525, 33717, 37813, 0);
    add(949, "CP949", "CP949C", nullptr);
    add("CP950", 950, 5046, 9142, 13238, 0);
    add("CP951", 5047, 0);
    add("CP964", 964, 5060, 0);
    add("CP970", 970, 5066, 17354, 21450, 25546, 0);
    add("CP971", 5067, 0);
    add("GB18030", 1392, 0);
    add("hp-roman8", 1051, 0);
    add(1051, "hp-roman8", "roman8", nullptr);
    add("ISCII91", 806, 4902, 0);
    add("ISO-2022-JP", 5052, 0);
    add("ISO8859-1", 819, 61699, 61710, 0);
    add("ISO8859-2", 912, 25488, 0);
    add("ISO8859-3", 913, 0);
    add("ISO8859-4", 914, 0);
    add("ISO8859-5", 915, 25491, 0);
    add("ISO8859-6", 1089, 0);
    add("ISO8859-7", 813, 4909, 0);
    add("ISO8859-8", 916, 0);
    add("ISO8859-9", 920, 0);
    add("KOI8_R", 878, 0);
    add("MS932", 932, 5028, 9124, 25508, 33700, 37796, 0);
    add(932, "MS932", "CP932", nullptr);
    add("MacCE", 1281, 0);
    add("MacCroatian", 1284, 0);
    add("MacCyrillic", 1283, 0);
    add("MacGreek", 1280, 0);
    add("MacIceland", 1286, 0);
    add("MacRoman", 1275, 0);
    add("MacRomania", 1285, 0);
    add("MacTurkish", 1282, 0);
    add("UTF-16", 1205, 1204, 0);
    add("UTF-16BE", 1201, 1200, 0);
    add("UTF-16LE", 1203, 1202, 0);
    add("UTF-8", 1208, 1209, 0);
    add("Unicode", 13488, 17584, 0);
    add("US-ASCII", 367, 61700, 0);
    add(367, "US-ASCII", "ANSI_X3.4-1968", "ASCII", nullptr);
    // clang-format on
}

void CharsetHelper::add(const char* charset, apr_int32_t primaryCodepage, ...)
{
    if (charset == nullptr) {
        UTIL_THROW(IllegalArgumentException("charset != nullptr"));
    }
    if (primaryCodepage == 0) {
        UTIL_THROW(IllegalArgumentException("primary_codepage"));
    }
    m_cp2cs[primaryCodepage] = charset;
    std::va_list codepages;
    va_start(codepages, primaryCodepage);
    for (apr_int32_t codepage = va_arg(codepages, apr_int32_t); codepage != 0;
         codepage = va_arg(codepages, apr_int32_t)) {
        m_cp2cs[codepage] = charset;
    }
    va_end(codepages);
    m_cs2cp[toUpper(charset)] = primaryCodepage;
}

void CharsetHelper::add(apr_int32_t codepage, const char* primaryCharset, ...)
{
    if (codepage == 0) {
        UTIL_THROW(IllegalArgumentException("codepage"));
    }
    if (primaryCharset == nullptr) {
        UTIL_THROW(IllegalArgumentException("primary_charset != nullptr"));
    }
    m_cp2cs[codepage] = primaryCharset;
    m_cs2cp[toUpper(primaryCharset)] = codepage;
    std::va_list charsets;
    va_start(charsets, primaryCharset);
    for (const char* charset = va_arg(charsets, const char*); charset != nullptr;
         charset = va_arg(charsets, const char*)) {
        m_cs2cp[toUpper(charset)] = codepage;
    }
    va_end(charsets);
}

apr_int32_t CharsetHelper::charset2codepage(std::string charset) const
{
    if (m_cs2cp.empty()) {
        UTIL_THROW(IllegalStateException("!cs2cp.empty()"));
    }
    const std::string name = toUpper(std::move(charset));
    if (const auto it = m_cs2cp.find(name); it != m_cs2cp.end()) {
        return it->second;
    }
    if (const apr_int32_t number = leadingNumber(name.c_str()); number > 0) {
        return number;
    }
    if (name.size() > 2 && name.starts_with("CP")) {
        if (const apr_int32_t number = numberAfterPrefix(name, "CP"); number > 0) {
            return number;
        }
    } else if (name.size() > 3 && name.starts_with("IBM")) {
        if (const apr_int32_t number = numberAfterPrefix(name, "IBM"); number > 0) {
            return number;
        }
    }
    throw std::out_of_range("unknown charset: " + name);
}

std::string CharsetHelper::codepage2charset(apr_int32_t codepage) const
{
    if (m_cp2cs.empty()) {
        UTIL_THROW(IllegalStateException("!cp2cs.empty()"));
    }
    if (const auto it = m_cp2cs.find(codepage); it != m_cp2cs.end()) {
        return it->second;
    }
    return fmt::format("CP{:03d}", codepage);
}

apr_int32_t CharsetHelper::systemCodepage() const
{
    return charset2codepage(nl_langinfo(CODESET));
}

} // namespace util
