#pragma once

// Text forms of IPv4 and IPv6 addresses, written here rather than taken from the C library so
// that no resolver code is pulled in and the accepted forms are the same on every platform.
// The conventions are those of inet_pton and inet_ntop: families 2 (AF_INET) and 10
// (AF_INET6), addresses in network byte order, errors through errno.
//
// Accepted texts, beyond the strict forms: IPv4 octets with leading zeros ("01.002.3.4"),
// IPv6 groups of any number of digits whose value fits 16 bits ("00000001"), and a ':' after
// the last IPv6 group ("1::2:").

#include <cstddef>
#include <string_view>

namespace basics::net {

/// 1 when the text is an address of the family (its 4 or 16 bytes written to `dst`), 0 when
/// it is not (`dst` untouched), -1 with errno EAFNOSUPPORT for a family other than 2 and 10.
/// A null text is not an address.
int inetPton(int family, const char* src, void* dst) noexcept;

/// As above for a text that need not be NUL-terminated: exactly the view's bytes are read.
int inetPton(int family, std::string_view src, void* dst) noexcept;

/// The dotted IPv4 form alone: 1 with the 4 bytes written, else 0.
int inetPton4(const char* src, void* dst) noexcept;
int inetPton4(std::string_view src, void* dst) noexcept;

/// The text of the address of the family (4 bytes for 2, 16 for 10) in `dst`, terminated;
/// returns `dst`. Null with errno EAFNOSUPPORT for another family, or ENOSPC when the text
/// and its terminating zero do not fit `size`; `dst` is not written then.
const char* inetNtop(int family, const void* src, char* dst, std::size_t size) noexcept;

/// "a.b.c.d" of the 4 bytes, with the same results as inetNtop.
const char* inetNtop4(const void* src, char* dst, std::size_t size) noexcept;

} // namespace basics::net
