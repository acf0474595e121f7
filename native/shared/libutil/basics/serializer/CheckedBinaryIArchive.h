#pragma once

// The archive that reads serialised items: boost's binary input archive, byte for byte the
// same format, except that no length or count taken from the input is trusted. Items come from
// other processes; boost itself resizes a string or a vector to the announced size before it
// reads a byte, so eight hostile bytes could ask for terabytes. Here:
// - a string of n characters needs n characters still to be read;
// - a collection of n elements needs at least n bytes still to be read (every element that
//   carries data takes one byte or more);
// - a vector grows as its elements arrive, a vector of plain values only by what follows;
// - raw character arrays (char*, wchar_t*), whose length boost never checks against the
//   buffer, are refused.
// A check that fails throws boost's input-stream error, as input that ends early does.

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive_impl.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/mpl/bool.hpp>
#include <boost/serialization/array_optimization.hpp>
#include <boost/serialization/array_wrapper.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace basics::serializer {

/// The bytes of one item as a read-only stream buffer that tells how many are left.
class ItemStreamBuffer final : public std::streambuf {
public:
    explicit ItemStreamBuffer(std::string_view bytes) noexcept
    {
        // The get area is only read: there is no put area, and putback past the start fails.
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }

    std::size_t left() const noexcept { return static_cast<std::size_t>(egptr() - gptr()); }
};

class CheckedBinaryIArchive final
    : public boost::archive::binary_iarchive_impl<CheckedBinaryIArchive, char,
                                                  std::char_traits<char>> {
    using Impl =
        boost::archive::binary_iarchive_impl<CheckedBinaryIArchive, char, std::char_traits<char>>;
    using Primitive = boost::archive::basic_binary_iprimitive<CheckedBinaryIArchive, char,
                                                              std::char_traits<char>>;

public:
    /// Vectors grow by at most this many elements before their bytes have been read.
    static constexpr std::size_t GROWTH_STEP = 4096;

    CheckedBinaryIArchive(ItemStreamBuffer& bytes, unsigned int flags);

    std::size_t bytesLeft() const noexcept { return m_bytes.left(); }

    /// Throws the input-stream error unless `count` elements of `elementBytes` each can follow.
    void requireBytes(std::uint64_t count, std::size_t elementBytes) const;

    // boost reaches these through the derived archive (load_access, interface_iarchive).
    using Primitive::load;
    void load(std::string& text);
    void load(std::wstring& text);
    [[noreturn]] void load(char* text);
    [[noreturn]] void load(wchar_t* text);

    template <class T>
    void load_override(T& value)
    {
        Impl::load_override(value);
    }
    void load_override(boost::serialization::collection_size_type& count);

private:
    ItemStreamBuffer& m_bytes;
};

// boost's vector loading resizes to the announced count first. These overloads are found by
// argument-dependent lookup from boost's vector load and win over its templates, which take
// any archive.

/// Vectors of class objects (and anything else boost loads element by element).
template <class U, class Allocator>
void load(CheckedBinaryIArchive& archive, std::vector<U, Allocator>& values,
          const unsigned int /*version*/, boost::mpl::false_)
{
    static_assert(std::is_default_constructible_v<U>,
                  "items hold vectors of default-constructible types only");
    boost::serialization::collection_size_type count;
    archive >> BOOST_SERIALIZATION_NVP(count);
    boost::serialization::item_version_type itemVersion(0);
    if (boost::serialization::library_version_type(3) < archive.get_library_version()) {
        archive >> BOOST_SERIALIZATION_NVP(itemVersion);
    }
    values.clear();
    values.reserve(std::min<std::size_t>(count, CheckedBinaryIArchive::GROWTH_STEP));
    for (std::size_t i = 0; i < count; ++i) {
        values.emplace_back();
        archive >> boost::serialization::make_nvp("item", values.back());
    }
}

/// Vectors of plain values, read as one block as boost writes them.
template <class U, class Allocator>
void load(CheckedBinaryIArchive& archive, std::vector<U, Allocator>& values,
          const unsigned int /*version*/, boost::mpl::true_)
{
    boost::serialization::collection_size_type count;
    archive >> BOOST_SERIALIZATION_NVP(count);
    archive.requireBytes(count, sizeof(U));
    values.resize(count);
    unsigned int itemVersion = 0;
    if (BOOST_SERIALIZATION_VECTOR_VERSIONED(archive.get_library_version())) {
        archive >> BOOST_SERIALIZATION_NVP(itemVersion);
    }
    if (!values.empty()) {
        archive >> boost::serialization::make_array<U, boost::serialization::collection_size_type>(
                       values.data(), count);
    }
}

} // namespace basics::serializer

BOOST_SERIALIZATION_REGISTER_ARCHIVE(basics::serializer::CheckedBinaryIArchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(basics::serializer::CheckedBinaryIArchive)
