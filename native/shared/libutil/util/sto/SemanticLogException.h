#pragma once

#include <util/ThrowWithLocation.h>

namespace util::sto {

/// A semantic-tracing definition that cannot be used: an unknown component or property type.
class SemanticLogException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util::sto
