#include <basics/encoding/conversion/UtfConversion.h>

#include <basics/encoding/conversion/EncodedStringConversionSink.h>
#include <basics/encoding/conversion/StringConversionSink.h>
#include <basics/encoding/conversion/UtfConversionException.h>

#include <bit>
#include <cstring>
#include <utility>

namespace basics::encoding::conversion {

namespace {

// Output is gathered on the stack and handed to the sink in chunks; a chunk is flushed as soon
// as the longest next character (4 bytes, 2 units) might no longer fit.
constexpr std::size_t kUtf8BufferBytes = 1024;
constexpr std::size_t kUtf8FlushAt = 1021;
constexpr std::size_t kUtf16BufferUnits = 512;
constexpr std::size_t kUtf16FlushAt = 511;

constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;
constexpr bool kNativeBig = std::endian::native == std::endian::big;

template <bool BigEndian>
inline char16_t orderUnit(std::uint32_t unit)
{
    const auto u = static_cast<std::uint16_t>(unit);
    if constexpr (BigEndian != kNativeBig) {
        return static_cast<char16_t>(static_cast<std::uint16_t>((u << 8) | (u >> 8)));
    } else {
        return static_cast<char16_t>(u);
    }
}

template <bool BigEndian>
inline std::uint32_t readUnit(const unsigned char* in, std::size_t index)
{
    std::uint16_t u;
    std::memcpy(&u, in + 2 * index, sizeof u);
    if constexpr (BigEndian != kNativeBig) {
        u = static_cast<std::uint16_t>((u << 8) | (u >> 8));
    }
    return u;
}

// Decodes the non-ASCII sequence at in[i]. Returns the number of bytes it covers and sets `cp`
// to its code point, or to kInvalid when the bytes form one invalid sequence.
inline std::size_t decodeUtf8(const unsigned char* in, std::size_t i, std::size_t n,
                              std::uint32_t& cp)
{
    const unsigned lead = in[i];
    std::size_t need;
    std::uint32_t value;
    if (lead < 0xC0) { // a continuation byte cannot start a sequence
        cp = kInvalid;
        return 1;
    } else if (lead < 0xE0) {
        need = 2;
        value = lead & 0x1Fu;
    } else if (lead < 0xF0) {
        need = 3;
        value = lead & 0x0Fu;
    } else if (lead < 0xF8) {
        need = 4;
        value = lead & 0x07u;
    } else {
        cp = kInvalid;
        return 1;
    }
    // A cut or interrupted sequence covers the lead and the continuation bytes read so far;
    // the byte that broke it starts the next sequence.
    std::size_t got = 1;
    while (got < need && i + got < n && (in[i + got] & 0xC0u) == 0x80u) {
        value = (value << 6) | (in[i + got] & 0x3Fu);
        ++got;
    }
    if (got < need) {
        cp = kInvalid;
        return got;
    }
    bool valid;
    switch (need) {
    case 2:
        valid = value >= 0x80 || value == 0; // C0 80 is the modified form of NUL
        break;
    case 3:
        valid = value >= 0x800; // surrogates pass as single units
        break;
    default:
        valid = value >= 0x10000 && value <= 0x10FFFF;
        break;
    }
    cp = valid ? value : kInvalid;
    return need;
}

struct NoRanges {
    static constexpr bool active = false;
    void onCharacter(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {}
    void finish(std::uint64_t, std::uint64_t) {}
};

// Rewrites sorted ranges from source offsets into output offsets while the loop walks the
// source one character at a time.
class RangeRemapper {
public:
    static constexpr bool active = true;

    RangeRemapper(std::uint64_t count, OffsetRange* ranges)
        : m_next(ranges), m_end(ranges == nullptr ? ranges : ranges + count)
    {
    }

    // The source character [srcBegin, srcEnd) was written as output [outBegin, outEnd).
    void onCharacter(std::uint64_t srcBegin, std::uint64_t srcEnd, std::uint64_t outBegin,
                     std::uint64_t outEnd)
    {
        while (m_next != m_end) {
            OffsetRange& range = *m_next;
            if (!m_beginDone) {
                if (range.begin >= srcEnd) {
                    return;
                }
                // Inside the character, or (out of order) already behind it.
                if (range.begin != srcBegin) {
                    range.exact = false;
                }
                range.begin = outBegin;
                m_beginDone = true;
            }
            if (range.end <= srcBegin) {
                if (range.end != srcBegin) {
                    range.exact = false;
                }
                range.end = outBegin;
            } else if (range.end < srcEnd) {
                range.exact = false;
                range.end = outEnd;
            } else {
                return;
            }
            ++m_next;
            m_beginDone = false;
        }
    }

    // Bounds at or past the end of the input; no character starts there.
    void finish(std::uint64_t srcLength, std::uint64_t outLength)
    {
        for (; m_next != m_end; ++m_next) {
            OffsetRange& range = *m_next;
            if (!m_beginDone) {
                if (range.begin != srcLength) {
                    range.exact = false;
                }
                range.begin = outLength;
            }
            m_beginDone = false;
            if (range.end != srcLength) {
                range.exact = false;
            }
            range.end = outLength;
        }
    }

private:
    OffsetRange* m_next;
    OffsetRange* m_end;
    bool m_beginDone = false;
};

template <typename Unit, std::size_t Capacity, typename Sink>
class OutputBuffer {
public:
    explicit OutputBuffer(Sink& sink) : m_sink(sink) {}

    void put(Unit unit) { m_units[m_pos++] = unit; }
    std::size_t pos() const { return m_pos; }
    Unit* cursor() { return m_units + m_pos; }
    void advance(std::size_t count) { m_pos += count; }
    std::uint64_t written() const { return m_flushed + m_pos; }

    void flush()
    {
        if (m_pos != 0) {
            std::size_t accepted = 0;
            m_sink.append(m_units, m_pos, accepted);
            m_flushed += m_pos;
            m_pos = 0;
        }
    }

private:
    Sink& m_sink;
    std::size_t m_pos = 0;
    std::uint64_t m_flushed = 0;
    Unit m_units[Capacity];
};

template <bool BigEndianOut, typename Buffer>
inline void putUtf16(Buffer& out, std::uint32_t cp)
{
    if (cp <= 0xFFFF) {
        out.put(orderUnit<BigEndianOut>(cp));
    } else {
        cp -= 0x10000;
        out.put(orderUnit<BigEndianOut>(0xD800 + (cp >> 10)));
        out.put(orderUnit<BigEndianOut>(0xDC00 + (cp & 0x3FF)));
    }
}

// Up to 0x10FFFF; unpaired surrogates are written as their own three-byte sequence.
template <typename Buffer>
inline void putUtf8(Buffer& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.put(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.put(static_cast<char>(0xC0 | (cp >> 6)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.put(static_cast<char>(0xE0 | (cp >> 12)));
        out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.put(static_cast<char>(0xF0 | (cp >> 18)));
        out.put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

template <bool BigEndianOut, typename Sink, typename Ranges>
std::size_t utf8ToUtf16Loop(const unsigned char* in, std::size_t n, Sink& sink,
                            std::int32_t replacement, Ranges& ranges)
{
    sink.reset();
    OutputBuffer<char16_t, kUtf16BufferUnits, Sink> out(sink);
    std::size_t invalid = 0;
    std::size_t i = 0;
    while (i < n) {
        if constexpr (!Ranges::active) {
            // ASCII runs eight bytes at a time, then byte by byte.
            while (i + 8 <= n && out.pos() + 8 <= kUtf16FlushAt) {
                std::uint64_t word;
                std::memcpy(&word, in + i, sizeof word);
                if ((word & 0x8080808080808080ull) != 0) {
                    break;
                }
                char16_t* dst = out.cursor();
                for (std::size_t k = 0; k < 8; ++k) {
                    dst[k] = orderUnit<BigEndianOut>(in[i + k]);
                }
                out.advance(8);
                i += 8;
            }
            while (i < n && in[i] < 0x80 && out.pos() < kUtf16FlushAt) {
                out.put(orderUnit<BigEndianOut>(in[i++]));
            }
            if (out.pos() >= kUtf16FlushAt) {
                out.flush();
                continue;
            }
            if (i == n) {
                break;
            }
        }
        const std::size_t start = i;
        const std::uint64_t outStart = out.written();
        if (in[i] < 0x80) {
            out.put(orderUnit<BigEndianOut>(in[i]));
            ++i;
        } else {
            std::uint32_t cp;
            i += decodeUtf8(in, i, n, cp);
            if (cp != kInvalid) {
                putUtf16<BigEndianOut>(out, cp);
            } else {
                ++invalid;
                if (replacement == REPLACE_THROW) {
                    throw UtfConversionException("");
                }
                const auto r = static_cast<std::uint32_t>(replacement); // REPLACE_DROP: too big
                if (r <= 0x10FFFF) {
                    putUtf16<BigEndianOut>(out, r);
                }
            }
        }
        if constexpr (Ranges::active) {
            ranges.onCharacter(start, i, outStart, out.written());
        }
        if (out.pos() >= kUtf16FlushAt) {
            out.flush();
        }
    }
    out.flush();
    if constexpr (Ranges::active) {
        ranges.finish(n, out.written());
    }
    sink.finish();
    return invalid;
}

template <bool BigEndianIn, bool Lenient, typename Sink, typename Ranges>
std::size_t utf16ToUtf8Loop(const unsigned char* in, std::size_t count, Sink& sink,
                            std::int32_t replacement, Ranges& ranges)
{
    sink.reset();
    OutputBuffer<char, kUtf8BufferBytes, Sink> out(sink);
    std::size_t invalid = 0;
    std::size_t i = 0;
    while (i < count) {
        if constexpr (!Ranges::active) {
            // ASCII runs four units at a time, then unit by unit.
            constexpr std::uint64_t nonAsciiMask =
                BigEndianIn == kNativeBig ? 0xFF80FF80FF80FF80ull : 0x80FF80FF80FF80FFull;
            while (i + 4 <= count && out.pos() + 4 <= kUtf8FlushAt) {
                std::uint64_t word;
                std::memcpy(&word, in + 2 * i, sizeof word);
                if ((word & nonAsciiMask) != 0) {
                    break;
                }
                char* dst = out.cursor();
                for (std::size_t k = 0; k < 4; ++k) {
                    dst[k] = static_cast<char>(readUnit<BigEndianIn>(in, i + k));
                }
                out.advance(4);
                i += 4;
            }
            std::uint32_t u;
            while (i < count && (u = readUnit<BigEndianIn>(in, i)) < 0x80 &&
                   out.pos() < kUtf8FlushAt) {
                out.put(static_cast<char>(u));
                ++i;
            }
            if (out.pos() >= kUtf8FlushAt) {
                out.flush();
                continue;
            }
            if (i == count) {
                break;
            }
        }
        const std::size_t start = i;
        const std::uint64_t outStart = out.written();
        const std::uint32_t u = readUnit<BigEndianIn>(in, i);
        ++i;
        if (u < 0xD800 || u > 0xDFFF) {
            putUtf8(out, u);
        } else if (std::uint32_t low; u <= 0xDBFF && i < count &&
                                      (low = readUnit<BigEndianIn>(in, i)) >= 0xDC00 &&
                                      low <= 0xDFFF) {
            ++i;
            putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        } else if constexpr (Lenient) {
            putUtf8(out, u);
        } else {
            ++invalid;
            if (replacement == REPLACE_THROW) {
                throw UtfConversionException("");
            }
            // Only Unicode scalar values; REPLACE_DROP is not one.
            const auto r = static_cast<std::uint32_t>(replacement);
            if (r < 0xD800 || (r >= 0xE000 && r <= 0x10FFFF)) {
                putUtf8(out, r);
            }
        }
        if constexpr (Ranges::active) {
            ranges.onCharacter(start, i, outStart, out.written());
        }
        if (out.pos() >= kUtf8FlushAt) {
            out.flush();
        }
    }
    out.flush();
    if constexpr (Ranges::active) {
        ranges.finish(count, out.written());
    }
    sink.finish();
    return invalid;
}

// The loops empty their target before they read their input, so an input inside the target's
// buffer is converted into a fresh target first.
bool overlaps(const void* input, std::size_t inputBytes, const std::string& target)
{
    if (inputBytes == 0) {
        return false;
    }
    const auto in = reinterpret_cast<std::uintptr_t>(input);
    const auto buffer = reinterpret_cast<std::uintptr_t>(target.data());
    return in < buffer + target.capacity() + 1 && buffer < in + inputBytes;
}

bool overlaps(const void* input, std::size_t inputBytes, const std::u16string& target)
{
    if (inputBytes == 0) {
        return false;
    }
    const auto in = reinterpret_cast<std::uintptr_t>(input);
    const auto buffer = reinterpret_cast<std::uintptr_t>(target.data());
    return in < buffer + 2 * (target.capacity() + 1) && buffer < in + inputBytes;
}

template <typename Target, typename Convert>
auto convertInto(const void* input, std::size_t inputBytes, Target& target, Convert convert)
{
    if (overlaps(input, inputBytes, target)) {
        Target fresh;
        auto result = convert(fresh);
        target = std::move(fresh);
        return result;
    }
    return convert(target);
}

template <bool BigEndianIn, bool Lenient, typename Ranges>
std::size_t utf16ToUtf8Into(const void* units, std::size_t count, std::string& target,
                            std::int32_t replacement, Ranges& ranges)
{
    const auto* in = static_cast<const unsigned char*>(units);
    return convertInto(units, 2 * count, target, [&](std::string& t) {
        // At least one byte per unit: room that is never wasted, and no regrowth for ASCII.
        t.clear();
        t.reserve(count);
        StringConversionSink<char> sink(t);
        return utf16ToUtf8Loop<BigEndianIn, Lenient>(in, count, sink, replacement, ranges);
    });
}

template <bool BigEndianOut, typename Ranges>
std::size_t utf8ToEncodedString(const char* bytes, std::size_t length,
                                basics::string::EncodedString& target, std::int32_t replacement,
                                Ranges& ranges)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    if (overlaps(bytes, length, target.text())) {
        basics::string::EncodedString fresh;
        fresh.text().reserve(2 * length);
        EncodedStringConversionSink<char16_t> sink(fresh);
        const std::size_t invalid =
            utf8ToUtf16Loop<BigEndianOut>(in, length, sink, replacement, ranges);
        target = std::move(fresh);
        return invalid;
    }
    // At most one unit per input byte.
    target.text().clear();
    target.text().reserve(2 * length);
    EncodedStringConversionSink<char16_t> sink(target);
    return utf8ToUtf16Loop<BigEndianOut>(in, length, sink, replacement, ranges);
}

} // namespace

void utf16ToUtf8(const void* units, std::size_t count, std::string& target)
{
    NoRanges ranges;
    utf16ToUtf8Into<false, true>(units, count, target, REPLACE_DROP, ranges);
}

void utf16BeToUtf8(const void* units, std::size_t count, std::string& target)
{
    NoRanges ranges;
    utf16ToUtf8Into<true, true>(units, count, target, REPLACE_DROP, ranges);
}

std::size_t utf16ToUtf8Replacing(const void* units, std::size_t count, std::string& target,
                                 std::int32_t replacement)
{
    NoRanges ranges;
    return utf16ToUtf8Into<false, false>(units, count, target, replacement, ranges);
}

std::size_t utf8ToUtf16(const char* bytes, std::size_t length, std::u16string& target,
                        std::int32_t replacement)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    return convertInto(bytes, length, target, [&](std::u16string& t) {
        t.clear();
        t.reserve(length); // at most one unit per input byte
        StringConversionSink<char16_t> sink(t);
        NoRanges ranges;
        return utf8ToUtf16Loop<kNativeBig>(in, length, sink, replacement, ranges);
    });
}

std::size_t utf8ToUtf16Le(const char* bytes, std::size_t length,
                          basics::string::EncodedString& target, std::int32_t replacement)
{
    NoRanges ranges;
    return utf8ToEncodedString<false>(bytes, length, target, replacement, ranges);
}

std::size_t utf8ToUtf16Be(const char* bytes, std::size_t length,
                          basics::string::EncodedString& target, std::int32_t replacement)
{
    NoRanges ranges;
    return utf8ToEncodedString<true>(bytes, length, target, replacement, ranges);
}

void utf16ToUtf8(const void* units, std::size_t count, std::string& target,
                 std::uint64_t rangeCount, OffsetRange* ranges)
{
    RangeRemapper remapper(rangeCount, ranges);
    utf16ToUtf8Into<false, true>(units, count, target, REPLACE_DROP, remapper);
}

void utf16BeToUtf8(const void* units, std::size_t count, std::string& target,
                   std::uint64_t rangeCount, OffsetRange* ranges)
{
    RangeRemapper remapper(rangeCount, ranges);
    utf16ToUtf8Into<true, true>(units, count, target, REPLACE_DROP, remapper);
}

std::size_t utf8ToUtf16Le(const char* bytes, std::size_t length,
                          basics::string::EncodedString& target, std::int32_t replacement,
                          std::uint64_t rangeCount, OffsetRange* ranges)
{
    RangeRemapper remapper(rangeCount, ranges);
    return utf8ToEncodedString<false>(bytes, length, target, replacement, remapper);
}

std::size_t utf8ToUtf16Be(const char* bytes, std::size_t length,
                          basics::string::EncodedString& target, std::int32_t replacement,
                          std::uint64_t rangeCount, OffsetRange* ranges)
{
    RangeRemapper remapper(rangeCount, ranges);
    return utf8ToEncodedString<true>(bytes, length, target, replacement, remapper);
}

} // namespace basics::encoding::conversion
