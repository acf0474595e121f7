#include <basics/path/Path.h>

#include <string_view>

namespace basics::path {

namespace {

bool isSeparator(char c) noexcept
{
    return c == '/' || c == '\\';
}

bool isAsciiLetter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "/" or a drive root with its slash, and nothing more.
bool isRootWithSlash(std::string_view s) noexcept
{
    return s == "/" || (s.size() == 3 && isAsciiLetter(s[0]) && s[1] == ':' && s[2] == '/');
}

// ".." that cannot be resolved any further.
bool isUnresolvableParent(std::string_view s) noexcept
{
    return s == "./.." || s == "../.." || s.ends_with("/./..") || s.ends_with("/../..");
}

// Appends one component to what its prefix resolved to.
void appendComponent(std::string& resolved, std::string_view component)
{
    if (component == ".") {
        return;
    }
    // A ".." that climbed above the root leaves the root with its slash: nothing climbs
    // further, and the next name must not double the separator.
    const bool atRoot = !resolved.empty() && resolved.back() == '/';
    if (component == "..") {
        if (atRoot) {
            return;
        }
        const std::size_t slash = resolved.size();
        resolved += "/..";
        if (static_cast<std::size_t>(rootNameLength(resolved.c_str())) >= slash) {
            resolved.resize(slash + 1);
            return;
        }
        if (isUnresolvableParent(resolved)) {
            return;
        }
        resolved.resize(slash);
        const std::size_t previous = resolved.rfind('/');
        if (previous == std::string::npos) {
            // A filled character, not the literal ".": g++ 12.2 at -O3 warns falsely that
            // copying a one-character literal into a string may overlap it (-Wrestrict).
            resolved.assign(1, '.');
        } else {
            resolved.resize(previous);
        }
        return;
    }
    if (!atRoot) {
        resolved += '/';
    }
    resolved += component;
}

} // namespace

bool hasLongPathPrefix(const char* path) noexcept
{
    return path != nullptr && isSeparator(path[0]) && isSeparator(path[1]) && path[2] == '?' &&
           isSeparator(path[3]);
}

int rootNameLength(const char* path) noexcept
{
    if (path == nullptr) {
        return 0;
    }
    if (isAsciiLetter(path[0]) && path[1] == ':') {
        return 2;
    }
    return hasLongPathPrefix(path) ? 6 : 0;
}

bool isAbsolute(const std::string& path) noexcept
{
    if (path.empty()) {
        return false;
    }
    return path[0] == '/' || rootNameLength(path.c_str()) != 0;
}

// A left fold over the components rather than recursion from the end, so that a path of
// any length costs linear time and constant stack.
std::string resolveDots(const std::string& path)
{
    std::size_t slash = path.find('/');
    if (slash == std::string::npos) {
        return path;
    }
    std::string resolved = path.substr(0, slash);
    while (slash != std::string::npos) {
        const std::size_t next = path.find('/', slash + 1);
        const std::size_t end = next == std::string::npos ? path.size() : next;
        const std::string_view upToHere(path.data(), end);
        if (isRootWithSlash(upToHere)) {
            resolved.assign(upToHere);
        } else {
            appendComponent(resolved, std::string_view(path.data() + slash + 1, end - slash - 1));
        }
        slash = next;
    }
    return resolved;
}

std::string normalize(const std::string& path)
{
    const std::size_t start = hasLongPathPrefix(path.c_str()) ? 4 : 0;
    std::string copy;
    copy.reserve(path.size() - start);
    for (std::size_t i = start; i < path.size(); ++i) {
        const char c = path[i] == '\\' ? '/' : path[i];
        if (c == '/' && !copy.empty() && copy.back() == '/') {
            continue;
        }
        copy.push_back(c);
    }
    if (!copy.empty() && copy.back() == '/' &&
        copy.size() > static_cast<std::size_t>(rootNameLength(copy.c_str())) + 1) {
        copy.pop_back();
    }
    std::string result = resolveDots(copy);
    if (isAbsolute(path) &&
        result.size() < static_cast<std::size_t>(rootNameLength(result.c_str())) + 1) {
        result.push_back('/');
    }
    return result;
}

} // namespace basics::path
