#include <osapi/StringList.h>

#include <util/StringFunctions.h>

#include <fmt/format.h>

#include <algorithm>

namespace osapi {

void trim(std::string& text)
{
    const std::string_view kept = util::trim(text, WHITE_SPACE);
    if (kept.empty()) {
        text.clear();
        return;
    }
    const std::size_t begin = static_cast<std::size_t>(kept.data() - text.data());
    text.erase(begin + kept.size());
    text.erase(0, begin);
}

void StringList::splitAny(const std::string& text, std::string_view separators)
{
    clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find_first_of(separators, start);
        emplace_back(text, start, at == std::string::npos ? std::string::npos : at - start);
        if (at == std::string::npos) {
            break;
        }
        start = at + 1;
    }
    trimAll();
    removeEmpty();
}

void StringList::splitBy(const std::string& text, std::string_view separator)
{
    clear();
    if (separator.empty()) {
        emplace_back(text);
    } else {
        std::size_t start = 0;
        for (;;) {
            const std::size_t at = text.find(separator, start);
            emplace_back(text, start, at == std::string::npos ? std::string::npos : at - start);
            if (at == std::string::npos) {
                break;
            }
            start = at + separator.size();
        }
    }
    trimAll();
    removeEmpty();
}

void StringList::trimAll()
{
    for (std::string& element : *this) {
        trim(element);
    }
}

void StringList::removeEmpty()
{
    erase(std::remove_if(begin(), end(), [](const std::string& s) { return s.empty(); }), end());
}

void StringList::sortUnique()
{
    std::sort(begin(), end());
    erase(std::unique(begin(), end()), end());
}

void splitLines(StringList& out, const std::string& text)
{
    out.splitAny(text, "\n\r");
}

void splitWords(StringList& out, const std::string& text)
{
    out.splitAny(text, " \n\t\r");
}

void splitColon(StringList& out, const std::string& text)
{
    out.splitBy(text, ":");
}

namespace {

/// Splits the text into rows and each row into fields, and hands every field list to
/// `store`; an exception of a splitter or of `store` ends the work as "<form> failed: …".
template <typename Store>
util::Result forEachRow(const char* form, const std::string& text, const Splitter& rowSplitter,
                        const Splitter& fieldSplitter, const Store& store)
{
    try {
        StringList rows;
        rowSplitter(rows, text);
        for (const std::string& row : rows) {
            StringList fields;
            fieldSplitter(fields, row);
            store(std::move(fields));
        }
    } catch (const std::exception& e) {
        return util::Result(fmt::format("{} failed: {}", form, e.what()));
    }
    return {};
}

} // namespace

util::Result split2D(std::vector<StringList>& out, const std::string& text,
                     const Splitter& rowSplitter, const Splitter& fieldSplitter)
{
    out.clear();
    return forEachRow("split2D(vector..)", text, rowSplitter, fieldSplitter,
                      [&](StringList&& fields) {
                          if (!fields.empty()) {
                              out.push_back(std::move(fields));
                          }
                      });
}

util::Result split2D(std::map<std::string, StringList>& out, const std::string& text,
                     std::size_t keyIndex, const Splitter& rowSplitter,
                     const Splitter& fieldSplitter)
{
    out.clear();
    return forEachRow("split2D(map,data,keyIndex..)", text, rowSplitter, fieldSplitter,
                      [&](StringList&& fields) {
                          if (fields.size() > keyIndex) {
                              std::string key = fields[keyIndex];
                              out.insert_or_assign(std::move(key), std::move(fields));
                          }
                      });
}

util::Result split2D(std::map<std::string, StringList>& out, const std::string& text,
                     const KeyFunction& keyFunction, const Splitter& rowSplitter,
                     const Splitter& fieldSplitter)
{
    out.clear();
    return forEachRow("split2D(map,data,keyGenFunc..)", text, rowSplitter, fieldSplitter,
                      [&](StringList&& fields) {
                          if (fields.empty()) {
                              return;
                          }
                          std::string key;
                          keyFunction(key, fields);
                          if (!key.empty()) {
                              out.insert_or_assign(std::move(key), std::move(fields));
                          }
                      });
}

} // namespace osapi
