#pragma once

#include <stdexcept>

namespace util::tlv {

/// A TLV record whose checksum is right but whose fields cannot be read.
class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace util::tlv
