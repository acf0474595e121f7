#pragma once

namespace util {

/// In a forked child only, where the calling thread is the only one: frees the table words of
/// every runtime-property store, which another thread of the parent may have held at the fork
/// (nearly always for a look-up: the registration of a known name, a read by name). The
/// tables are left as they are.
void resetRuntimeConfigsAfterFork() noexcept;

} // namespace util
