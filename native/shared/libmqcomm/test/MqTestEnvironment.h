#pragma once

// The process-wide set-up of the channel's tests: APR, and a short temporary directory as
// ZQ_VAR_CONFIG_DIR (set before the agent paths are first computed) holding the OS agent's
// configuration directory, where the stand-in listens.

#include <mqcomm/SocketPipeMessageQueue.h>

#include <util/AprPool.h>

#include <string>

namespace mqtest {

/// "<ZQ_VAR_CONFIG_DIR>/vostrelan/sorbanix/agent/config/discovery_entry_point".
const std::string& discoverySocketPath();
/// A fresh pool for a queue under test (APR is initialised for the whole run).
util::AprPool& testPool();

} // namespace mqtest
