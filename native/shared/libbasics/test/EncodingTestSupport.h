#pragma once

// Byte and unit tables for the encoding tests, written as space-separated hex ("e2 82 ac",
// "d83d de00") so that a failure prints the exact bytes.

#include <cstdio>
#include <string>
#include <string_view>

namespace encodingtest {

inline std::string bytes(std::string_view spaced)
{
    std::string out;
    std::string digits;
    for (const char c : spaced) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline std::string spaced(std::string_view data)
{
    std::string out;
    char pair[4];
    for (const char c : data) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        if (!out.empty()) {
            out += ' ';
        }
        out += pair;
    }
    return out;
}

inline std::u16string units(std::string_view spaced)
{
    std::u16string out;
    std::string digits;
    for (const char c : spaced) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 3 < digits.size(); i += 4) {
        out += static_cast<char16_t>(std::stoi(digits.substr(i, 4), nullptr, 16));
    }
    return out;
}

inline std::string spacedUnits(const std::u16string& data)
{
    std::string out;
    char unit[8];
    for (const char16_t u : data) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(u));
        if (!out.empty()) {
            out += ' ';
        }
        out += unit;
    }
    return out;
}

} // namespace encodingtest
