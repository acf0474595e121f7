#include <basics/serializer/CheckedBinaryIArchive.h>

// boost compiles its binary archive's templates for its own archive classes only; a derived
// archive instantiates them once, here.
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iarchive.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>

#include <limits>

namespace boost::archive {
template class detail::archive_serializer_map<basics::serializer::CheckedBinaryIArchive>;
template class basic_binary_iarchive<basics::serializer::CheckedBinaryIArchive>;
template class basic_binary_iprimitive<basics::serializer::CheckedBinaryIArchive, char,
                                       std::char_traits<char>>;
template class binary_iarchive_impl<basics::serializer::CheckedBinaryIArchive, char,
                                    std::char_traits<char>>;
} // namespace boost::archive

namespace basics::serializer {

namespace {

[[noreturn]] void throwInputStreamError()
{
    throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
}

} // namespace

CheckedBinaryIArchive::CheckedBinaryIArchive(ItemStreamBuffer& bytes, unsigned int flags)
    : Impl(bytes, flags), m_bytes(bytes)
{
    init(flags);
}

void CheckedBinaryIArchive::requireBytes(std::uint64_t count, std::size_t elementBytes) const
{
    const std::size_t left = m_bytes.left();
    if (elementBytes != 0 && count > left / elementBytes) {
        throwInputStreamError();
    }
}

void CheckedBinaryIArchive::load(std::string& text)
{
    std::size_t length = 0;
    load(length);
    requireBytes(length, 1);
    text.resize(length);
    if (length != 0) {
        load_binary(text.data(), length);
    }
}

void CheckedBinaryIArchive::load(std::wstring& text)
{
    std::size_t length = 0;
    load(length);
    requireBytes(length, sizeof(wchar_t));
    text.resize(length);
    if (length != 0) {
        load_binary(text.data(), length * sizeof(wchar_t));
    }
}

void CheckedBinaryIArchive::load(char* /*text*/)
{
    // The length in the input is never checked against the caller's buffer.
    throwInputStreamError();
}

void CheckedBinaryIArchive::load(wchar_t* /*text*/)
{
    throwInputStreamError();
}

void CheckedBinaryIArchive::load_override(boost::serialization::collection_size_type& count)
{
    Impl::load_override(count);
    requireBytes(count, 1);
}

} // namespace basics::serializer
