#pragma once

// Client addresses named by the forwarding headers of an incoming web request. Both functions
// yield one IpContainer per address element, in the header's order, and either take the whole
// header or nothing: on the first element that is no address they return false and leave the
// output as it was.

#include <util/IpContainer.h>

#include <basics/string/EncodedStringView.h>

#include <vector>

namespace util {

/// A list of addresses separated by commas, blanks or tabs (the X-Forwarded-For form); each
/// element may carry a port ("203.0.113.7:8080", "[2001:db8::1]:443"). An empty value gives
/// true and an empty list.
bool parseHTTPHeaderRemoteAddress(const basics::string::EncodedStringView& header,
                                  std::vector<IpContainer>& out);

/// The first element of what parseHTTPHeaderRemoteAddress gives, parsed into `first` (a fresh
/// container), without a list: the other elements are only checked. False, with `first` as it
/// was, when parseHTTPHeaderRemoteAddress fails or gives no element.
bool parseHTTPHeaderFirstRemoteAddress(const basics::string::EncodedStringView& header,
                                       IpContainer& first);

/// The Forwarded header (RFC 7239): the for= parameters (key in any case, value optionally
/// quoted) give the addresses; by=, host= and proto= parameters are passed over, and any
/// other element makes the header fail.
bool parseHTTPHeaderForwarded(const basics::string::EncodedStringView& header,
                              std::vector<IpContainer>& out);

} // namespace util
