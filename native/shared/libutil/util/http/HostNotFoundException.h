#pragma once

#include <util/BaseException.h>

namespace util::http {

/// A host name that could not be resolved, told apart from other transfer failures so that
/// callers probing for a platform's metadata service can treat it as "not on that platform".
class HostNotFoundException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util::http
