#pragma once

// Objects that travel between the processes of a forking server, as checked byte strings. A
// type is serialisable when boost.serialization can save and load it (a serialize function or
// save/load pair); its name in the header is the compiler's spelling of the type, the same in
// every process of one build.

#include <basics/serializer/CheckedBinaryIArchive.h>
#include <basics/serializer/detail/SerializeImpl.h>
#include <util/Result.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_oarchive.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace basics::serializer {

namespace detail {

/// The type in the pretty-function text of a function template over T, which ends with it:
/// "... [with T = ns::Type]" (GCC) or "... [T = ns::Type]" (clang). A text in neither form
/// is returned whole.
constexpr std::string_view typeNameFromSignature(std::string_view pretty) noexcept
{
    for (const std::string_view marker :
         {std::string_view("[with T = "), std::string_view("[T = ")}) {
        const std::size_t at = pretty.rfind(marker);
        if (at != std::string_view::npos && pretty.ends_with(']')) {
            const std::size_t start = at + marker.size();
            return pretty.substr(start, pretty.size() - start - 1);
        }
    }
    return pretty;
}

// `auto` keeps the return type's typedef out of the pretty-function text, so that the text
// ends with the type.
template <typename T>
constexpr auto typeNameText() noexcept
{
    constexpr std::string_view name = typeNameFromSignature(__PRETTY_FUNCTION__);
    return name;
}

} // namespace detail

/// The qualified name of T as the compiler spells it, for example ns::sub::Type.
template <typename T>
constexpr std::string_view typeName() noexcept
{
    return detail::typeNameText<T>();
}

/// The name of T in the item header: the compiler's spelling, unless specialised. A type whose
/// spelling carries default template arguments that one compiler prints and another leaves
/// out (std::chrono::time_point's duration) fixes its name by a specialisation next to its
/// archive form, so that the header does not change with the compiler.
template <typename T>
struct ItemTypeName {
    static constexpr std::string_view value = typeName<T>();
};

template <typename T>
constexpr std::string_view itemTypeName() noexcept
{
    return ItemTypeName<T>::value;
}

/// Loading a class object: boost passes the class version stored in the item but does not
/// refuse one newer than the reader knows. Throws boost's unsupported-class-version error
/// naming the type when `version` exceeds `supported`.
inline void requireClassVersion(unsigned int version, unsigned int supported, const char* type)
{
    if (version > supported) {
        throw boost::archive::archive_exception(
            boost::archive::archive_exception::unsupported_class_version, type);
    }
}

/// The header and payload of the object, or the error of the archive.
template <typename T>
tl::expected<std::string, util::Result> serialize(const T& object)
{
    return detail::serializeImpl([](boost::archive::binary_oarchive& archive,
                                    const void* p) { archive << *static_cast<const T*>(p); },
                                 &object, itemTypeName<T>());
}

/// Fills the object from bytes made by serialize<T>; an error names the first check that
/// failed. On an error the object may be partly filled. The bytes may come from anywhere:
/// no length or count in them is trusted (CheckedBinaryIArchive).
template <typename T>
util::Result deserialize(std::string_view bytes, T& object)
{
    return detail::deserializeImpl(
        bytes, [](CheckedBinaryIArchive& archive, void* p) { archive >> *static_cast<T*>(p); },
        &object, itemTypeName<T>());
}

} // namespace basics::serializer
