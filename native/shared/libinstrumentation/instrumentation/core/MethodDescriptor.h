#pragma once

// What the agent knows about an instrumented method: its names, types and flags, found by the
// 64-bit method id that every node of a traced path carries instead of them.

#include <basics/string/EncodedString.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace instrumentation::core {

/// The abstract descriptor. Descriptors are read-only once built and shared by pointer between
/// the registry, its listeners and the callers, so any thread may read them.
class MethodDescriptor {
public:
    MethodDescriptor() = default;
    MethodDescriptor(const MethodDescriptor&) = delete;
    MethodDescriptor& operator=(const MethodDescriptor&) = delete;
    virtual ~MethodDescriptor() = default;

    virtual std::uint64_t getMethodId() const = 0;
    virtual const basics::string::EncodedString& getClassName() const = 0;
    virtual const basics::string::EncodedString& getMethodName() const = 0;
    virtual const basics::string::EncodedString& getFileName() const = 0;
    /// Empty with CCSID 0 unless the descriptor class sets one.
    virtual const basics::string::EncodedString& getBasePath() const { return m_basePath; }
    virtual bool isNoReturnValueMethod() const = 0;
    virtual basics::string::EncodedString getReturnType() const = 0;
    virtual bool isNoParamMethod() const = 0;
    virtual bool isAgentMethod() const = 0;
    /// Replaces the vector's contents with the parameter types, in order.
    virtual void getSignature(std::vector<basics::string::EncodedString>& signature) const = 0;
    /// Whether a worker process sends the descriptor to the companion without caching it.
    virtual bool isWorkerCacheBypassed() const = 0;
    /// A 64-bit value of the technology's own; 0 where it has none (a worker's descriptor does
    /// not carry it to the companion).
    virtual std::uint64_t getValue64() const { return 0; }

protected:
    explicit MethodDescriptor(basics::string::EncodedString basePath)
        : m_basePath(std::move(basePath))
    {
    }

private:
    basics::string::EncodedString m_basePath;
};

using MethodDescriptorPtr = std::shared_ptr<MethodDescriptor>;

/// "MethodId(0x<16 hex digits>), C='<class>' M='<method>' F='<file>'", or "<null>" for an
/// empty pointer; for debug lines.
std::string formatMethodDescriptor(const MethodDescriptorPtr& descriptor);

/// The class id the server knows a class by: the first 8 bytes of the MD5 digest of the
/// class-name bytes, read big-endian.
std::uint64_t computeClassId(const MethodDescriptor& descriptor);

} // namespace instrumentation::core
