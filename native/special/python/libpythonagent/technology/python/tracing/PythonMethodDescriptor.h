#pragma once

// A Python function as the method registry knows it. Method nodes and autosensor frames carry
// only its 64-bit id, which every process derives alike from the function's names and flags.

#include <basics/string/EncodedString.h>
#include <instrumentation/core/MethodDescriptor.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace instrumentation::core {
class IMethodRegistry;
} // namespace instrumentation::core

namespace technology::python::tracing {

/// Class, method and file name with the creator's flags; no base path, no parameters, no
/// return value. Immutable once built.
class PythonMethodDescriptor final : public instrumentation::core::MethodDescriptor {
public:
    /// Texts in UTF-8 as (pointer, byte length); a null pointer gives the empty text.
    PythonMethodDescriptor(const char* className, std::size_t classNameLength,
                           const char* methodName, std::size_t methodNameLength,
                           const char* fileName, std::size_t fileNameLength, std::int32_t flags);
    /// Texts moved in with their own CCSIDs.
    PythonMethodDescriptor(basics::string::EncodedString className,
                           basics::string::EncodedString methodName,
                           basics::string::EncodedString fileName, std::int32_t flags);

    /// The first 8 bytes, read big-endian, of the MD5 digest of the class, method and file
    /// name bytes (no separators) followed by the flags as 4 bytes big-endian.
    static std::uint64_t computeMethodId(std::string_view className, std::string_view methodName,
                                         std::string_view fileName, std::int32_t flags);

    std::uint64_t getMethodId() const override { return m_methodId; }
    const basics::string::EncodedString& getClassName() const override { return m_className; }
    const basics::string::EncodedString& getMethodName() const override { return m_methodName; }
    const basics::string::EncodedString& getFileName() const override { return m_fileName; }
    bool isNoReturnValueMethod() const override { return true; }
    basics::string::EncodedString getReturnType() const override { return {}; }
    bool isNoParamMethod() const override { return true; }
    bool isAgentMethod() const override { return false; }
    void getSignature(std::vector<basics::string::EncodedString>& signature) const override
    {
        signature.clear();
    }
    bool isWorkerCacheBypassed() const override { return false; }

    std::int32_t getFlags() const noexcept { return m_flags; }

private:
    basics::string::EncodedString m_className;
    basics::string::EncodedString m_methodName;
    basics::string::EncodedString m_fileName;
    std::int32_t m_flags;
    std::uint64_t m_methodId;
};

/// Registers the function a sensor instruments unless the registry knows its id already (the
/// descriptor registered first stays); returns the id either way. Texts in UTF-8 as (pointer,
/// byte length), a null pointer being the empty text.
std::uint64_t registerMethod(instrumentation::core::IMethodRegistry& registry,
                             const char* className, std::size_t classNameLength,
                             const char* methodName, std::size_t methodNameLength,
                             std::int32_t flags, const char* fileName, std::size_t fileNameLength);

/// registerMethod for a function met in a stack sample, its texts decoded by the sample reader.
std::uint64_t registerSampledMethod(instrumentation::core::IMethodRegistry& registry,
                                    basics::string::EncodedString className,
                                    basics::string::EncodedString methodName,
                                    basics::string::EncodedString fileName, std::int32_t flags);

} // namespace technology::python::tracing
