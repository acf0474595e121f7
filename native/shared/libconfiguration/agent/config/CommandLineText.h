#pragma once

#include <string>

namespace agent::config {

/// The process's command line as one text for the server: the arguments separated (and ended)
/// by a blank, blanks and line breaks inside an argument shown as '_'. Secrets are hidden before
/// the text leaves the process by util::maskCommandLine, each argument with its predecessor in
/// view. The flag, when given, tells whether the line may
/// have been cut (the reader stopped at 4096 bytes). Empty when it can't be read.
std::string getCommandLineText(bool* mayBeTruncated = nullptr);

} // namespace agent::config
