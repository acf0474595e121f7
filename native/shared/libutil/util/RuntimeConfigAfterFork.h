#pragma once

namespace util {

/// In a forked child only, where the calling thread is the only one: frees the table words of
/// every runtime-property store, which another thread of the parent may have held at the fork
/// (nearly always for a look-up: the registration of a known name, a read by name). Every
/// store takes its words, and its string cells' words, as the last step of a fork's
/// preparation (util::ForkHeldLocks), so the tables are whole in the child and this is a
/// second safeguard.
void resetRuntimeConfigsAfterFork() noexcept;

} // namespace util
