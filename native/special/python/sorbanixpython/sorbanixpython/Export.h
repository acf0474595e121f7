#pragma once

/// Marks a function of the public C interface. Everything else in the
/// library is hidden; the linker version script enforces the same list.
#define ZQ_EXPORT extern "C" __attribute__((visibility("default")))
