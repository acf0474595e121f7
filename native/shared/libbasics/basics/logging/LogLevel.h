#pragma once

// Log levels are plain ints from 0 (finest) to 8 (none); a message of level L passes a log
// whose threshold is T when L >= T.

namespace basics::logging {

// The level's name, padded with spaces to seven characters so that log lines stay aligned
// ("finest ", ..., "warning", ..., "none   "). A level outside 0..8 gives "invalid".
const char* getLogLevelName(int level);

// Parses a level text from an option, the environment or the exported interface: any number
// of leading "LOG_" prefixes are dropped, the rest is trimmed and lower-cased, and its first
// seven characters are compared with the names; "off" means none. Anything unrecognised is 4
// (info). A null text throws std::logic_error.
int parseLogLevel(const char* text);

// Whether parseLogLevel recognises the text rather than falling back to info.
// A null text throws std::logic_error.
bool isValidLogLevel(const char* text);

} // namespace basics::logging
