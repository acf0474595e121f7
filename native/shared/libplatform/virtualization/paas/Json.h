#pragma once

// The JSON reading of the PaaS readers (Cloud Foundry, Kubernetes, ECS): one parse with the
// agent's nesting limit, and the exception for documents without the expected shape.

#include <util/BaseException.h>

#include <rapidjsonutil/Error.h>
#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJson.h>

#include <tl/expected.hpp>

#include <cstddef>

namespace virtualization::paas {

/// Platform JSON that parsed but does not have the shape the reader needs.
class JsonException : public util::BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

/// The document of the text, or the parse error. A zero byte ends the text, as it would end
/// an environment value.
tl::expected<rapidjson::Document, rapidjsonutil::Error>
parseJson(const char* text, std::size_t length,
          std::size_t depthLimit = rapidjsonutil::DEFAULT_DEPTH_LIMIT);

} // namespace virtualization::paas
