#pragma once

#include <util/Result.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace osapi {

/// What the readers trim: blank, tab, newline, carriage return, vertical tab, form feed.
inline constexpr std::string_view WHITE_SPACE = " \t\n\r\v\f";

/// Removes white space at both ends, in place.
void trim(std::string& text);

/// An ordered list of texts, as the readers split file contents into lines and fields.
class StringList : public std::vector<std::string> {
public:
    using std::vector<std::string>::vector;

    /// The trimmed, non-empty pieces of `text` between any of the `separators`.
    void splitAny(const std::string& text, std::string_view separators);
    /// The trimmed, non-empty pieces of `text` between occurrences of `separator`.
    void splitBy(const std::string& text, std::string_view separator);
    void trimAll();
    void removeEmpty();
    /// Sorted in byte order, duplicates dropped.
    void sortUnique();
};

/// Replaces the list's content by the pieces of the text.
using Splitter = std::function<void(StringList&, const std::string&)>;
/// Makes a key from a field list (empty: the row is not stored).
using KeyFunction = std::function<void(std::string&, const StringList&)>;

void splitLines(StringList& out, const std::string& text); // at "\n\r"
void splitWords(StringList& out, const std::string& text); // at " \n\t\r"
void splitColon(StringList& out, const std::string& text); // at ":"

/// Rows, then the fields of each row; every non-empty field list, in order.
util::Result split2D(std::vector<StringList>& out, const std::string& text,
                     const Splitter& rowSplitter, const Splitter& fieldSplitter);
/// Each field list under its field number `keyIndex` (rows too short for it are skipped; a
/// later row with the same key wins).
util::Result split2D(std::map<std::string, StringList>& out, const std::string& text,
                     std::size_t keyIndex, const Splitter& rowSplitter,
                     const Splitter& fieldSplitter);
/// Each non-empty field list under the key that `keyFunction` makes for it, unless empty.
util::Result split2D(std::map<std::string, StringList>& out, const std::string& text,
                     const KeyFunction& keyFunction, const Splitter& rowSplitter,
                     const Splitter& fieldSplitter);

} // namespace osapi
