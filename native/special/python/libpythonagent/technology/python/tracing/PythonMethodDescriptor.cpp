/*
 * Describes Python functions for the method registry and registers them under an id computed from
 * their names and flags. Both register functions end in registerDescriptor, which adds a
 * descriptor only if its id is missing and returns the id either way. registerMethod first
 * computes the id from the raw texts, so both ways of computing it must agree byte for byte.
 */
#include <technology/python/tracing/PythonMethodDescriptor.h>

#include <instrumentation/core/Digest.h>
#include <instrumentation/core/IMethodRegistry.h>
#include <util/ccsid/Ccsid.h>

#include <array>
#include <memory>
#include <utility>

namespace technology::python::tracing {

namespace {

std::uint64_t registerDescriptor(instrumentation::core::IMethodRegistry& registry,
                                 std::shared_ptr<PythonMethodDescriptor> descriptor)
{
    // Taken first because the descriptor may be moved into the registry below.
    const std::uint64_t id = descriptor->getMethodId();
    // Two threads may both find a new id missing; the registry then gets two equal descriptors.
    if (!registry.hasMethod(id)) {
        registry.addMethod(std::move(descriptor));
    }
    return id;
}

} // namespace

// Wraps the raw texts as UTF-8 and delegates, so the id is computed in one constructor only.
PythonMethodDescriptor::PythonMethodDescriptor(const char* className, std::size_t classNameLength,
                                               const char* methodName,
                                               std::size_t methodNameLength, const char* fileName,
                                               std::size_t fileNameLength, std::int32_t flags)
    : PythonMethodDescriptor(
          basics::string::EncodedString(className, classNameLength, util::ccsid::UTF8),
          basics::string::EncodedString(methodName, methodNameLength, util::ccsid::UTF8),
          basics::string::EncodedString(fileName, fileNameLength, util::ccsid::UTF8), flags)
{
}

// The id is computed from the members, since the parameters have been moved from by then. This
// relies on m_methodId being declared after the three names in the class.
PythonMethodDescriptor::PythonMethodDescriptor(basics::string::EncodedString className,
                                               basics::string::EncodedString methodName,
                                               basics::string::EncodedString fileName,
                                               std::int32_t flags)
    : m_className(std::move(className)),
      m_methodName(std::move(methodName)),
      m_fileName(std::move(fileName)),
      m_flags(flags),
      m_methodId(computeMethodId(m_className.bytes(), m_methodName.bytes(), m_fileName.bytes(),
                                 flags))
{
}

std::uint64_t PythonMethodDescriptor::computeMethodId(std::string_view className,
                                                      std::string_view methodName,
                                                      std::string_view fileName,
                                                      std::int32_t flags)
{
    // Shifting an unsigned word keeps the result the same for negative flags.
    const auto word = static_cast<std::uint32_t>(flags);
    // Written out byte by byte so the id does not depend on the machine's byte order: flags 258
    // give 0, 0, 1, 2.
    const std::array<char, 4> flagBytes{
        static_cast<char>(word >> 24), static_cast<char>(word >> 16),
        static_cast<char>(word >> 8), static_cast<char>(word)};
    const std::array<std::string_view, 4> pieces{
        className, methodName, fileName, std::string_view(flagBytes.data(), flagBytes.size())};
    return instrumentation::core::md5Id64OfPieces(pieces);
}

std::uint64_t registerMethod(instrumentation::core::IMethodRegistry& registry,
                             const char* className, std::size_t classNameLength,
                             const char* methodName, std::size_t methodNameLength,
                             std::int32_t flags, const char* fileName, std::size_t fileNameLength)
{
    // Sensors register the same functions over and over: a known id costs no descriptor.
    const auto view = [](const char* text, std::size_t length) {
        // Null maps to the empty text just as in the descriptor's constructor; otherwise the id
        // looked up here would differ from the one registered.
        return text != nullptr ? std::string_view(text, length) : std::string_view();
    };
    const std::uint64_t id =
        PythonMethodDescriptor::computeMethodId(view(className, classNameLength),
                                                view(methodName, methodNameLength),
                                                view(fileName, fileNameLength), flags);
    if (registry.hasMethod(id)) {
        return id;
    }
    // The registry is asked again in registerDescriptor, as another thread may have added the id
    // since the check above.
    return registerDescriptor(registry, std::make_shared<PythonMethodDescriptor>(
                                            className, classNameLength, methodName,
                                            methodNameLength, fileName, fileNameLength, flags));
}

// The texts are already built, so there is no lookup ahead of the descriptor. The id covers the
// bytes as encoded: the same name in another CCSID with different bytes gets another id.
std::uint64_t registerSampledMethod(instrumentation::core::IMethodRegistry& registry,
                                    basics::string::EncodedString className,
                                    basics::string::EncodedString methodName,
                                    basics::string::EncodedString fileName, std::int32_t flags)
{
    return registerDescriptor(registry, std::make_shared<PythonMethodDescriptor>(
                                            std::move(className), std::move(methodName),
                                            std::move(fileName), flags));
}

} // namespace technology::python::tracing
