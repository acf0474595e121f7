#pragma once

#include <util/Result.h>

#include <string>

namespace osapi {

/// The file of the shared object that contains the address, as the dynamic loader names it
/// (not resolved further).
util::Result getLibraryPath(const void* addressInLibrary, std::string& out);

} // namespace osapi
