#pragma once

#include <memory>

namespace agent::vornv2 {

class Provider;
class Resource;

/// How providers and resources reach the vorn v2 module, which owns them from then on. A null
/// pointer is ignored.
class Registry {
public:
    virtual ~Registry() = default;
    virtual void add(std::unique_ptr<Provider> provider) = 0;
    virtual void add(std::unique_ptr<Resource> resource) = 0;
};

} // namespace agent::vornv2
