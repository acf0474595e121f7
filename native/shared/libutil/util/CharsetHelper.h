#pragma once

#include <apr.h>

#include <map>
#include <string>

namespace util {

/// Translates between the character-set names of the operating system (the locale's codeset,
/// such as UTF-8 or ISO8859-1) and the numeric code pages (CCSIDs) of the agent's wire data.
/// Filled by the constructor; the queries are const and may run concurrently afterwards.
class CharsetHelper {
public:
    /// Builds the built-in table.
    CharsetHelper();

    /// An instance without entries; add() fills it.
    static CharsetHelper createEmpty() { return CharsetHelper(Empty{}); }

    /// Maps every listed code page (the primary one first; the list ends with 0) to the name,
    /// and the upper-case name to the primary code page.
    void add(const char* charset, apr_int32_t primaryCodepage, ...);

    /// Maps the code page to the primary name, and every listed name (the primary one first;
    /// the list ends with a null pointer), in upper case, to the code page.
    void add(apr_int32_t codepage, const char* primaryCharset, ...) __attribute__((sentinel));

    /// The code page of a name in any case: from the table, else the positive number that the
    /// name is, or that follows "CP" or "IBM" (one "-" after the prefix is skipped). Any other
    /// name throws std::out_of_range "unknown charset: <NAME>".
    apr_int32_t charset2codepage(std::string charset) const;

    /// The table's name of a code page, else "CP" and the number with at least three digits.
    std::string codepage2charset(apr_int32_t codepage) const;

    /// The code page of the locale's codeset (nl_langinfo(CODESET)).
    apr_int32_t systemCodepage() const;

    const std::map<std::string, apr_int32_t>& charsetToCodepage() const noexcept { return m_cs2cp; }
    const std::map<apr_int32_t, std::string>& codepageToCharset() const noexcept { return m_cp2cs; }

private:
    struct Empty {};
    explicit CharsetHelper(Empty) {}

    std::map<std::string, apr_int32_t> m_cs2cp;
    std::map<apr_int32_t, std::string> m_cp2cs;
};

} // namespace util
