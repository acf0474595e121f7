#pragma once

#include <instrumentation/core/MethodDescriptor.h>

namespace instrumentation::core {

/// A descriptor that knows only a name: it serves as class, method and file name and as
/// return type; no parameters, no return value, no base path. The registry answers unknown
/// ids with one of these.
class DefaultMethodDesciptor final : public MethodDescriptor {
public:
    /// The name in UTF-8; a null pointer gives the empty name.
    DefaultMethodDesciptor(const char* name, std::uint64_t id);

    std::uint64_t getMethodId() const override { return m_id; }
    const basics::string::EncodedString& getClassName() const override { return m_name; }
    const basics::string::EncodedString& getMethodName() const override { return m_name; }
    const basics::string::EncodedString& getFileName() const override { return m_name; }
    bool isNoReturnValueMethod() const override { return true; }
    basics::string::EncodedString getReturnType() const override { return m_name; }
    bool isNoParamMethod() const override { return true; }
    bool isAgentMethod() const override { return false; }
    void getSignature(std::vector<basics::string::EncodedString>& signature) const override
    {
        signature.clear();
    }
    bool isWorkerCacheBypassed() const override { return false; }

private:
    basics::string::EncodedString m_name;
    std::uint64_t m_id;
};

} // namespace instrumentation::core
