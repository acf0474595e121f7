#pragma once

#include <string>

namespace util::thread {

/// The kernel name of a logical thread name: the agent's mark "QV", then the name with a leading
/// product word "sorbanix" left out, cut to the kernel's 15 characters.
std::string kernelThreadName(const std::string& logicalName);

/// Names the calling thread after its logical name (see kernelThreadName). A refused name is
/// ignored: the thread keeps its previous one.
void setCurrentThreadName(const std::string& logicalName);

/// Applies the first 15 characters of the text as the calling thread's kernel name.
void setKernelThreadName(const std::string& name);

} // namespace util::thread
