#pragma once

// Small routines the OS readers share: first lines, whole files, in-place tokens, the fields
// of a /proc/<pid>/stat line, and shortcuts from a rooted FileReader to split text.

#include <osapi/FileReader.h>
#include <osapi/StringList.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace osapi {

/// One line of at most size - 1 characters into the buffer, its line end kept when it fits
/// (fgets); false when the file can't be opened or is empty. Allocates nothing.
bool readFirstLine(const char* path, char* buffer, int size) noexcept;

/// Skips leading blanks and tabs, cuts trailing blanks, tabs and line ends in place; null
/// stays null. Returns a pointer into the same buffer.
char* trimBlanks(char* text) noexcept;

/// The whole file; empty when it can't be opened or read.
std::string readWholeFile(const std::string& path);

/// Splits the text in place at any of the delimiters (runs count as one, leading and
/// trailing ones are skipped) and appends a pointer to each token.
void tokenize(char* text, const char* delimiters, std::vector<char*>& tokens);

/// The fields of a /proc/<pid>/stat line, numbered like proc(5) minus one: 0 the pid, 1 the
/// command name (between the first '(' and the last ')', so blanks and parentheses in it
/// don't shift later fields), 2 the state, …
void splitProcStatLine(StringList& out, const std::string& line);

/// root + relativePath, whole, NUL bytes turned into blanks.
util::Result readRelativeFile(std::string& text, const std::string& relativePath,
                              FileReader& reader);

util::Result readRelativeFileSplit(std::vector<StringList>& out, const std::string& relativePath,
                                   const Splitter& rowSplitter, const Splitter& fieldSplitter,
                                   FileReader& reader);
util::Result readRelativeFileSplit(std::map<std::string, StringList>& out,
                                   const std::string& relativePath, std::size_t keyIndex,
                                   const Splitter& rowSplitter, const Splitter& fieldSplitter,
                                   FileReader& reader);
util::Result readRelativeFileSplit(std::map<std::string, StringList>& out,
                                   const std::string& relativePath, const KeyFunction& keyFunction,
                                   const Splitter& rowSplitter, const Splitter& fieldSplitter,
                                   FileReader& reader);

/// root + ("self" for pid 0, else the decimal pid) + "/" + fileName, as readRelativeFile.
util::Result readProcessFile(std::string& text, std::int32_t pid, const std::string& fileName,
                             FileReader& reader);

/// readProcessFile, then the splitter over the text.
util::Result readProcessFileSplit(StringList& out, std::int32_t pid, const std::string& fileName,
                                  const Splitter& splitter, FileReader& reader);

} // namespace osapi
