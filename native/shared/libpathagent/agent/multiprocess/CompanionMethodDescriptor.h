#pragma once

#include <agent/multiprocess/ByteView.h>
#include <instrumentation/core/MethodDescriptor.h>

#include <cstdint>
#include <vector>

namespace agent::multiprocess {

/// A worker's method descriptor as the companion rebuilds it from an add-method command. The
/// base class's own base path stays empty; the carried fourth text answers getBasePath.
class CompanionMethodDescriptor final : public instrumentation::core::MethodDescriptor {
public:
    /// Reads the payload in order; a truncated payload throws util::AssertionErrorException.
    explicit CompanionMethodDescriptor(ByteView& payload);

    std::uint64_t getMethodId() const override { return m_methodId; }
    const basics::string::EncodedString& getClassName() const override { return m_className; }
    const basics::string::EncodedString& getMethodName() const override { return m_methodName; }
    const basics::string::EncodedString& getFileName() const override { return m_fileName; }
    const basics::string::EncodedString& getBasePath() const override { return m_basePath; }
    bool isNoReturnValueMethod() const override { return m_noReturnValue; }
    basics::string::EncodedString getReturnType() const override { return m_returnType; }
    bool isNoParamMethod() const override { return m_noParam; }
    bool isAgentMethod() const override { return m_agentMethod; }
    void getSignature(std::vector<basics::string::EncodedString>& signature) const override
    {
        signature = m_signature;
    }
    /// Not carried: the companion never caches on behalf of a worker.
    bool isWorkerCacheBypassed() const override { return false; }
    /// Not carried either: a worker's payload has no such value.
    std::uint64_t getValue64() const override { return 0; }

private:
    std::uint64_t m_methodId = 0;
    bool m_noParam = false;
    bool m_noReturnValue = false;
    bool m_agentMethod = false;
    basics::string::EncodedString m_className;
    basics::string::EncodedString m_methodName;
    basics::string::EncodedString m_fileName;
    basics::string::EncodedString m_basePath;
    basics::string::EncodedString m_returnType;
    std::vector<basics::string::EncodedString> m_signature;
};

} // namespace agent::multiprocess
