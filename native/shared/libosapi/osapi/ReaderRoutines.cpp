#include <osapi/ReaderRoutines.h>

#include <osapi/detail/RegularFile.h>

#include <algorithm>
#include <cstring>

namespace osapi {

bool readFirstLine(const char* path, char* buffer, int size) noexcept
{
    if (path == nullptr || buffer == nullptr || size <= 1) {
        return false;
    }
    const ssize_t got = detail::readSmallFile(path, buffer, static_cast<std::size_t>(size) - 1);
    std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
    const void* newline = std::memchr(buffer, '\n', length);
    if (newline != nullptr) {
        length = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer) + 1;
    }
    buffer[length] = '\0';
    return length > 0;
}

char* trimBlanks(char* text) noexcept
{
    if (text == nullptr) {
        return nullptr;
    }
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' ||
                          text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
    return text;
}

std::string readWholeFile(const std::string& path)
{
    FileReader reader;
    std::vector<char> bytes;
    if (reader.open(path).isError() || reader.read(bytes).isError()) {
        return {};
    }
    return std::string(bytes.begin(), bytes.end());
}

void tokenize(char* text, const char* delimiters, std::vector<char*>& tokens)
{
    if (text == nullptr || delimiters == nullptr) {
        return;
    }
    char* save = nullptr;
    for (char* token = ::strtok_r(text, delimiters, &save); token != nullptr;
         token = ::strtok_r(nullptr, delimiters, &save)) {
        tokens.push_back(token);
    }
}

void splitProcStatLine(StringList& out, const std::string& line)
{
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        splitWords(out, line);
        return;
    }
    splitWords(out, line.substr(close + 1));
    out.insert(out.begin(), {line.substr(0, open), line.substr(open + 1, close - open - 1)});
    out.trimAll();
    out.removeEmpty();
}

util::Result readRelativeFile(std::string& text, const std::string& relativePath,
                              FileReader& reader)
{
    text.clear();
    util::Result result = reader.openRelative(relativePath);
    if (result.isError()) {
        return result;
    }
    std::vector<char> bytes;
    result = reader.read(bytes);
    reader.close();
    if (result.isError()) {
        return result;
    }
    std::replace(bytes.begin(), bytes.end(), '\0', ' ');
    text.assign(bytes.begin(), bytes.end());
    return {};
}

namespace {

/// readRelativeFile, then the split2D form that the arguments select.
template <typename Target, typename... SplitArgs>
util::Result readAndSplit(Target& out, const std::string& relativePath, FileReader& reader,
                          const SplitArgs&... splitArgs)
{
    out.clear();
    std::string text;
    util::Result result = readRelativeFile(text, relativePath, reader);
    if (result.isError()) {
        return result;
    }
    return split2D(out, text, splitArgs...);
}

} // namespace

util::Result readRelativeFileSplit(std::vector<StringList>& out, const std::string& relativePath,
                                   const Splitter& rowSplitter, const Splitter& fieldSplitter,
                                   FileReader& reader)
{
    return readAndSplit(out, relativePath, reader, rowSplitter, fieldSplitter);
}

util::Result readRelativeFileSplit(std::map<std::string, StringList>& out,
                                   const std::string& relativePath, std::size_t keyIndex,
                                   const Splitter& rowSplitter, const Splitter& fieldSplitter,
                                   FileReader& reader)
{
    return readAndSplit(out, relativePath, reader, keyIndex, rowSplitter, fieldSplitter);
}

util::Result readRelativeFileSplit(std::map<std::string, StringList>& out,
                                   const std::string& relativePath, const KeyFunction& keyFunction,
                                   const Splitter& rowSplitter, const Splitter& fieldSplitter,
                                   FileReader& reader)
{
    return readAndSplit(out, relativePath, reader, keyFunction, rowSplitter, fieldSplitter);
}

util::Result readProcessFile(std::string& text, std::int32_t pid, const std::string& fileName,
                             FileReader& reader)
{
    const std::string directory = pid == 0 ? std::string("self") : std::to_string(pid);
    return readRelativeFile(text, directory + "/" + fileName, reader);
}

util::Result readProcessFileSplit(StringList& out, std::int32_t pid, const std::string& fileName,
                                  const Splitter& splitter, FileReader& reader)
{
    out.clear();
    std::string text;
    util::Result result = readProcessFile(text, pid, fileName, reader);
    if (result.isError()) {
        return result;
    }
    splitter(out, text);
    return {};
}

} // namespace osapi
