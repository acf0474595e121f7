#pragma once

// A method as the registry of instrumented methods holds it, with class, method and file names
// of their own character sets, for tests of what the core reads from the registry.

#include <instrumentation/core/MethodDescriptor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace correlationtest {

class NamedMethod final : public instrumentation::core::MethodDescriptor {
public:
    using Name = basics::string::EncodedString;

    NamedMethod(std::uint64_t id, Name className, Name methodName, Name fileName)
        : m_id(id), m_className(std::move(className)), m_methodName(std::move(methodName)),
          m_fileName(std::move(fileName))
    {
    }
    static std::shared_ptr<NamedMethod> make(std::uint64_t id, const char* className,
                                             const char* methodName, const char* fileName)
    {
        return std::make_shared<NamedMethod>(id, Name(className), Name(methodName), Name(fileName));
    }

    std::uint64_t getMethodId() const override { return m_id; }
    const Name& getClassName() const override { return m_className; }
    const Name& getMethodName() const override { return m_methodName; }
    const Name& getFileName() const override { return m_fileName; }
    bool isNoReturnValueMethod() const override { return true; }
    Name getReturnType() const override { return {}; }
    bool isNoParamMethod() const override { return true; }
    bool isAgentMethod() const override { return false; }
    void getSignature(std::vector<Name>& signature) const override { signature.clear(); }
    bool isWorkerCacheBypassed() const override { return false; }

private:
    std::uint64_t m_id;
    Name m_className;
    Name m_methodName;
    Name m_fileName;
};

} // namespace correlationtest
