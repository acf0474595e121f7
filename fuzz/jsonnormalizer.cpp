// The JSON scanner and writer on arbitrary bytes.

#include <util/JsonNormalizer.h>

#include <cstddef>
#include <cstdint>

namespace {

// Drops the written text; the check below concerns just the end position.
class Discard : public util::JsonNormalizer::IStringAppender {
public:
    void append(const char*, std::size_t) override {}
    void append(char) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    util::JsonNormalizer::TokenVector tokens;
    Discard discard;
    const char* end = nullptr;
    util::JsonNormalizer::normalize(tokens, text, size, end, discard, "[L]");
    // The position starts as null, so normalize has to set it for refused text too. One past the
    // last byte is still in range.
    if (end < text || end > text + size) {
        __builtin_trap();
    }
    return 0;
}
