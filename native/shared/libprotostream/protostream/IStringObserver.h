#pragma once

namespace util {
class HashableString;
}

namespace protostream {

/// Told of every hashable string an output buffer writes (for example to find the hashes a
/// message refers to). Texts written as plain UTF-8 bytes
/// (ProtobufMessageEncoder::tryWriteUtf8PairAndClose) carry no hash and are not shown.
class IStringObserver {
public:
    virtual ~IStringObserver() = default;
    virtual void observe(const util::HashableString& value) = 0;
};

} // namespace protostream
