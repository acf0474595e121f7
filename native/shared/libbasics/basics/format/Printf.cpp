#include <basics/format/Printf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace basics::format {

namespace {

// Digit generator limits: 80 digit positions, at most 78 requested digits.
constexpr int kDigitBufferSize = 80;
constexpr int kMaxRequestedDigits = 78;
// Integer precision (minimum digit count) is capped so the digit area stays on the stack.
constexpr int kMaxIntegerPrecision = 511;
// Digits of a 64-bit octal value (22) or the capped precision, plus a two-character prefix.
constexpr size_t kIntegerAreaSize = kMaxIntegerPrecision + 2 + 8;
// Largest floating-point text: 309 integer digits, a point and 78 fraction digits for %f, or
// "0." with up to 324 zeros and 78 digits for tiny values; both fit.
constexpr size_t kFloatAreaSize = 512;

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

enum class IntWidth { Default, Short, Long };

struct Directive {
    bool leftJustify = false;
    bool zeroPad = false;
    bool plusSign = false;
    bool spaceSign = false;
    bool alternate = false;
    int width = 0;
    bool hasPrecision = false;
    int precision = 0;
    IntWidth intWidth = IntWidth::Default;
    bool charWidth = false; // hh: reads like h, but %hhn stores 8 bits
};

// Digits of a non-negative value with the decimal exponent E: the value is 0.d1d2d3... * 10^E.
struct DigitString {
    char digits[kDigitBufferSize];
    int length = 0;
    int exponent = 0;
    bool negative = false;
};

// Produces `count` significant digits, or `count` digits after the decimal point when
// `afterPoint` is set, rounded half up on the decimal digits. The value must be finite.
void generateDigits(double value, int count, bool afterPoint, DigitString& out)
{
    count = std::clamp(count, 0, kMaxRequestedDigits);
    out.negative = value < 0;
    if (out.negative) {
        value = -value;
    }
    double intPart = 0;
    double fraction = std::modf(value, &intPart);
    char* const buf = out.digits;
    int length = 0;
    int exponent = 0;

    if (intPart != 0) {
        // Integer digits come from the right. Values with more than 80 integer digits keep their
        // 80 most significant ones, so the exponent still tells the true magnitude.
        char reversed[kDigitBufferSize];
        int first = kDigitBufferSize;
        while (intPart != 0) {
            const double remainder = std::modf(intPart / 10, &intPart);
            const int digit = std::min(static_cast<int>((remainder + 0.03) * 10), 9);
            if (first == 0) {
                std::memmove(reversed + 1, reversed, kDigitBufferSize - 1);
                first = 1;
            }
            reversed[--first] = static_cast<char>('0' + digit);
            ++exponent;
        }
        length = kDigitBufferSize - first;
        std::memcpy(buf, reversed + first, static_cast<size_t>(length));
    } else if (fraction > 0) {
        double scaled = 0;
        while ((scaled = fraction * 10) < 1) {
            fraction = scaled;
            --exponent;
        }
    }

    out.exponent = exponent;
    const int last = afterPoint ? count + exponent : count;
    if (last < 0) {
        out.length = 0;
        return;
    }
    while (length <= last && length < kDigitBufferSize) {
        double whole = 0;
        fraction = std::modf(fraction * 10, &whole);
        buf[length++] = static_cast<char>('0' + static_cast<int>(whole));
    }
    if (last >= kDigitBufferSize) {
        out.length = kDigitBufferSize - 1;
        return;
    }

    // Round on the digit at `last`, which is then dropped.
    int end = last;
    int pos = last;
    buf[pos] = static_cast<char>(buf[pos] + 5);
    while (buf[pos] > '9') {
        buf[pos] = '0';
        if (pos > 0) {
            --pos;
            buf[pos] = static_cast<char>(buf[pos] + 1);
        } else {
            buf[0] = '1';
            ++out.exponent;
            if (afterPoint) {
                // One more integer digit (the dropped one, now 0, stays): keep the number of
                // digits after the point.
                ++end;
            }
        }
    }
    out.length = end;
}

// Appends characters to a fixed text area; the sizes above guarantee it never overflows.
class TextBuilder {
public:
    explicit TextBuilder(char* area) : m_begin(area), m_end(area) {}

    void put(char c) { *m_end++ = c; }
    void put(const char* text, int count)
    {
        for (int i = 0; i < count; ++i) {
            *m_end++ = text[i];
        }
    }
    void repeat(char c, int count)
    {
        for (int i = 0; i < count; ++i) {
            *m_end++ = c;
        }
    }
    // Exponent as sign and at least `minDigits` digits.
    void exponent(int value, int minDigits)
    {
        put(value < 0 ? '-' : '+');
        unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : value;
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        repeat('0', minDigits - count);
        while (count > 0) {
            put(digits[--count]);
        }
    }
    bool contains(char c) const { return std::memchr(m_begin, c, size()) != nullptr; }
    char back() const { return m_end[-1]; }
    void popBack() { --m_end; }
    size_t size() const { return static_cast<size_t>(m_end - m_begin); }
    const char* data() const { return m_begin; }

private:
    char* m_begin;
    char* m_end;
};

void formatFixed(const DigitString& d, int precision, bool alternate, TextBuilder& text)
{
    const int fractionDigits = std::min(precision, kMaxRequestedDigits);
    if (d.exponent > 0) {
        // Digits cut at the buffer's end are filled up with zeros to keep the magnitude.
        for (int i = 0; i < d.exponent; ++i) {
            text.put(i < d.length ? d.digits[i] : '0');
        }
        if (precision > 0 || alternate) {
            text.put('.');
        }
        const int remaining = std::max(d.length - d.exponent, 0);
        text.put(d.digits + d.exponent, remaining);
        text.repeat('0', fractionDigits - remaining);
        return;
    }
    text.put('0');
    if (precision > 0) {
        text.put('.');
        text.repeat('0', std::min(-d.exponent, precision));
        text.put(d.digits, d.length);
    } else if (alternate) {
        text.put('.');
    }
}

void formatExponent(const DigitString& d, int precision, bool alternate, char letter,
                    TextBuilder& text)
{
    text.put(d.digits[0]);
    if (precision > 0 || alternate) {
        text.put('.');
    }
    text.put(d.digits + 1, d.length - 1);
    text.put(letter);
    text.exponent(d.exponent - 1, 2);
}

void formatGeneral(DigitString& d, bool alternate, char letter, TextBuilder& text)
{
    while (d.length > 1 && d.digits[d.length - 1] == '0') {
        --d.length;
    }
    const int e = d.exponent;
    if ((e >= 0 && e - d.length > 4) || e < -3) {
        text.put(d.digits[0]);
        text.put('.');
        text.put(d.digits + 1, d.length - 1);
        text.put(letter);
        text.exponent(e - 1, 1);
    } else if (e <= 0) {
        if (d.digits[0] != '0') {
            text.put('.');
        }
        text.repeat('0', -e);
        text.put(d.digits, d.length);
    } else if (d.length <= e) {
        text.put(d.digits, d.length);
        text.repeat('0', e - d.length);
        text.put('.');
    } else {
        text.put(d.digits, e);
        text.put('.');
        text.put(d.digits + e, d.length - e);
    }
    if (text.back() == '.' && !alternate) {
        text.popBack();
    } else if (alternate && !text.contains('.')) {
        text.put('.');
    }
}

class Engine {
public:
    Engine(FullCallback callback, OutputState& state, va_list args)
        : m_callback(callback), m_state(state), m_cursor(state.cursor), m_limit(state.limit)
    {
        va_copy(m_args, args);
    }
    ~Engine() { va_end(m_args); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int32_t run(const char* format);

private:
    bool put(char c)
    {
        ++m_count;
        if (m_cursor == nullptr) {
            return true;
        }
        if (m_cursor < m_limit) {
            *m_cursor++ = c;
            return true;
        }
        return putWhenFull(c);
    }

    bool putWhenFull(char c)
    {
        m_state.cursor = m_cursor;
        if (m_callback == nullptr || m_callback(m_state) != 0) {
            return false;
        }
        m_cursor = m_state.cursor;
        m_limit = m_state.limit;
        if (m_cursor != nullptr && m_cursor < m_limit) {
            *m_cursor++ = c;
        }
        return true;
    }

    bool put(const char* text, size_t count)
    {
        // Copy what fits at once; the rest goes character by character through the callback.
        if (m_cursor != nullptr && m_cursor < m_limit) {
            const size_t room = static_cast<size_t>(m_limit - m_cursor);
            const size_t now = count < room ? count : room;
            std::memcpy(m_cursor, text, now);
            m_cursor += now;
            m_count += static_cast<int64_t>(now);
            text += now;
            count -= now;
        }
        for (size_t i = 0; i < count; ++i) {
            if (!put(text[i])) {
                return false;
            }
        }
        return true;
    }

    bool repeat(char c, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (!put(c)) {
                return false;
            }
        }
        return true;
    }

    // Writes an optional sign and the body, padded to the width. Zeros go between the sign and
    // the body (so also before a 0x prefix), or after the body when left-justified.
    bool emit(const Directive& dir, char sign, const char* body, size_t length, bool numeric)
    {
        const size_t textLength = length + (sign != 0 ? 1 : 0);
        const size_t width = static_cast<size_t>(dir.width);
        const size_t padding = width > textLength ? width - textLength : 0;
        const char padChar = numeric && dir.zeroPad ? '0' : ' ';
        if (dir.leftJustify) {
            return (sign == 0 || put(sign)) && put(body, length) && repeat(padChar, padding);
        }
        if (padChar == '0') {
            return (sign == 0 || put(sign)) && repeat('0', padding) && put(body, length);
        }
        return repeat(' ', padding) && (sign == 0 || put(sign)) && put(body, length);
    }

    char signFor(const Directive& dir, bool negative) const
    {
        if (negative) {
            return '-';
        }
        if (dir.plusSign) {
            return '+';
        }
        return dir.spaceSign ? ' ' : 0;
    }

    bool convertSigned(const Directive& dir);
    bool convertUnsigned(const Directive& dir, char conversion);
    bool convertInteger(const Directive& dir, char sign, uint64_t magnitude, unsigned base,
                        const char* digitChars, const char* prefix);
    bool convertFloat(const Directive& dir, char conversion);
    void storeCount(const Directive& dir);

    FullCallback m_callback;
    OutputState& m_state;
    char* m_cursor;
    char* m_limit;
    int64_t m_count = 0;
    va_list m_args;
};

bool Engine::convertSigned(const Directive& dir)
{
    int64_t value = 0;
    switch (dir.intWidth) {
    case IntWidth::Short:
        value = static_cast<int16_t>(va_arg(m_args, int));
        break;
    case IntWidth::Long:
        value = va_arg(m_args, long long);
        break;
    case IntWidth::Default:
        value = va_arg(m_args, int);
        break;
    }
    const bool negative = value < 0;
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return convertInteger(dir, signFor(dir, negative), magnitude, 10, kLowerHex, nullptr);
}

bool Engine::convertUnsigned(const Directive& dir, char conversion)
{
    uint64_t value = 0;
    switch (dir.intWidth) {
    case IntWidth::Short:
        value = static_cast<uint16_t>(va_arg(m_args, unsigned));
        break;
    case IntWidth::Long:
        value = va_arg(m_args, unsigned long long);
        break;
    case IntWidth::Default:
        value = va_arg(m_args, unsigned);
        break;
    }
    switch (conversion) {
    case 'o':
        return convertInteger(dir, 0, value, 8, kLowerHex, dir.alternate ? "0" : nullptr);
    case 'x':
        return convertInteger(dir, 0, value, 16, kLowerHex,
                              dir.alternate && value != 0 ? "0x" : nullptr);
    case 'X':
        return convertInteger(dir, 0, value, 16, kUpperHex,
                              dir.alternate && value != 0 ? "0X" : nullptr);
    default:
        return convertInteger(dir, 0, value, 10, kLowerHex, nullptr);
    }
}

bool Engine::convertInteger(const Directive& dir, char sign, uint64_t magnitude, unsigned base,
                            const char* digitChars, const char* prefix)
{
    char area[kIntegerAreaSize];
    char* const end = area + sizeof(area);
    char* p = end;
    if (magnitude <= std::numeric_limits<uint32_t>::max()) {
        auto value = static_cast<uint32_t>(magnitude);
        do {
            *--p = digitChars[value % base];
            value /= base;
        } while (value != 0);
    } else {
        do {
            *--p = digitChars[magnitude % base];
            magnitude /= base;
        } while (magnitude != 0);
    }
    if (dir.hasPrecision) {
        const int minDigits = std::min(dir.precision, kMaxIntegerPrecision);
        while (end - p < minDigits) {
            *--p = '0';
        }
    }
    if (prefix != nullptr) {
        // The octal prefix is a single 0 and is not doubled.
        if (prefix[1] != 0) {
            *--p = prefix[1];
            *--p = prefix[0];
        } else if (*p != '0') {
            *--p = '0';
        }
    }
    return emit(dir, sign, p, static_cast<size_t>(end - p), true);
}

bool Engine::convertFloat(const Directive& dir, char conversion)
{
    const double value = va_arg(m_args, double);
    if (std::isnan(value)) {
        return emit(dir, 0, "nan", 3, true);
    }
    if (std::isinf(value)) {
        return emit(dir, 0, "inf", 3, true);
    }
    char area[kFloatAreaSize];
    TextBuilder text(area);
    DigitString digits;
    const int precision = dir.hasPrecision ? dir.precision : 6;
    switch (conversion) {
    case 'f':
        generateDigits(value, std::min(precision, kMaxRequestedDigits), true, digits);
        formatFixed(digits, precision, dir.alternate, text);
        break;
    case 'e':
    case 'E':
        generateDigits(value, std::min(precision, kMaxRequestedDigits - 1) + 1, false, digits);
        formatExponent(digits, precision, dir.alternate, conversion, text);
        break;
    default: { // g, G
        const int significant = precision == 0 ? 1 : std::min(precision, kMaxRequestedDigits);
        generateDigits(value, significant, false, digits);
        formatGeneral(digits, dir.alternate, conversion == 'G' ? 'E' : 'e', text);
        break;
    }
    }
    return emit(dir, signFor(dir, digits.negative), text.data(), text.size(), true);
}

void Engine::storeCount(const Directive& dir)
{
    void* target = va_arg(m_args, void*);
    // Stored through memcpy: the target's declared type is the caller's, not ours.
    if (dir.charWidth) {
        const auto count = static_cast<int8_t>(m_count);
        std::memcpy(target, &count, sizeof(count));
    } else if (dir.intWidth == IntWidth::Short) {
        const auto count = static_cast<int16_t>(m_count);
        std::memcpy(target, &count, sizeof(count));
    } else if (dir.intWidth == IntWidth::Long) {
        const auto count = static_cast<int64_t>(m_count);
        std::memcpy(target, &count, sizeof(count));
    } else {
        const auto count = static_cast<int32_t>(m_count);
        std::memcpy(target, &count, sizeof(count));
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Accumulates a decimal number, saturating instead of overflowing.
int addDigit(int value, char digit)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    const int d = digit - '0';
    return value > (kMax - d) / 10 ? kMax : value * 10 + d;
}

int32_t Engine::run(const char* format)
{
    const char* f = format;
    for (;;) {
        char c = *f++;
        if (c == 0) {
            break;
        }
        if (c != '%') {
            if (!put(c)) {
                return -1;
            }
            continue;
        }

        Directive dir;
        c = *f++;
        // Flags, width and precision cannot start with a lower-case letter.
        if (!(c >= 'a' && c <= 'z')) {
            for (;; c = *f++) {
                if (c == '-') {
                    dir.leftJustify = true;
                } else if (c == '0') {
                    dir.zeroPad = true;
                } else if (c == '+') {
                    dir.plusSign = true;
                } else if (c == ' ') {
                    dir.spaceSign = true;
                } else if (c == '#') {
                    dir.alternate = true;
                } else {
                    break;
                }
            }
            if (c == '*') {
                const int width = va_arg(m_args, int);
                if (width < 0) {
                    dir.leftJustify = true;
                    dir.width = width == std::numeric_limits<int>::min()
                                    ? std::numeric_limits<int>::max()
                                    : -width;
                } else {
                    dir.width = width;
                }
                c = *f++;
            } else {
                for (; isDigit(c); c = *f++) {
                    dir.width = addDigit(dir.width, c);
                }
            }
            if (c == '.') {
                dir.hasPrecision = true;
                c = *f++;
                if (c == '*') {
                    dir.precision = std::max(va_arg(m_args, int), 0);
                    c = *f++;
                } else {
                    for (; isDigit(c); c = *f++) {
                        dir.precision = addDigit(dir.precision, c);
                    }
                }
            }
        }

        if (c == 'h') {
            dir.intWidth = IntWidth::Short;
            c = *f++;
            if (c == 'h') {
                dir.charWidth = true;
                c = *f++;
            }
        } else if (c == 'l') {
            dir.intWidth = IntWidth::Long;
            c = *f++;
            if (c == 'l') {
                c = *f++;
            }
        } else if (c == 'q' || c == 't' || c == 'z') {
            dir.intWidth = IntWidth::Long;
            c = *f++;
        }

        if (c == 0) {
            break; // the format ended inside a directive, which prints nothing
        }
        bool ok = true;
        switch (c) {
        case 'd':
        case 'i':
            ok = convertSigned(dir);
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            ok = convertUnsigned(dir, c);
            break;
        case 'c': {
            const char ch = static_cast<char>(va_arg(m_args, int));
            ok = emit(dir, 0, &ch, 1, false);
            break;
        }
        case 's': {
            const char* s = va_arg(m_args, const char*);
            if (s == nullptr) {
                s = "(null)";
            }
            // Never read past the precision: the text need not be terminated within it.
            const size_t length = dir.hasPrecision
                                      ? ::strnlen(s, static_cast<size_t>(dir.precision))
                                      : std::strlen(s);
            ok = emit(dir, 0, s, length, false);
            break;
        }
        case 'p': {
            const auto address = reinterpret_cast<uintptr_t>(va_arg(m_args, void*));
            Directive pointerDir = dir;
            pointerDir.zeroPad = false; // pointers are always padded with blanks
            char area[24];
            char* const end = area + sizeof(area);
            char* p = end;
            uint64_t value = address;
            do {
                *--p = kLowerHex[value % 16];
                value /= 16;
            } while (value != 0);
            ok = emit(pointerDir, 0, p, static_cast<size_t>(end - p), false);
            if (*f == 'p') {
                ++f;
            }
            break;
        }
        case 'n':
            storeCount(dir);
            break;
        case 'f':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            ok = convertFloat(dir, c);
            break;
        case '%':
            ok = emit(dir, 0, "%", 1, false);
            break;
        default: {
            const char literal[2] = {'%', c};
            ok = emit(dir, 0, literal, 2, false);
            break;
        }
        }
        if (!ok) {
            return -1;
        }
    }
    m_state.cursor = m_cursor;
    return static_cast<int32_t>(std::min<int64_t>(m_count, std::numeric_limits<int32_t>::max()));
}

// Bounded output stops at the first character that does not fit.
int stopWhenFull(OutputState&)
{
    return 1;
}

} // namespace

int32_t vprintfTo(FullCallback callback, OutputState& state, const char* format, va_list args)
{
    Engine engine(callback, state, args);
    return engine.run(format);
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    OutputState state;
    if (buffer == nullptr || size == 0) {
        return vprintfTo(stopWhenFull, state, format, args);
    }
    state.cursor = buffer;
    state.limit = buffer + (size - 1);
    const int32_t length = vprintfTo(stopWhenFull, state, format, args);
    *state.cursor = 0;
    return length < 0
               ? static_cast<int>(std::min<size_t>(size - 1, std::numeric_limits<int>::max()))
               : length;
}

int snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

} // namespace basics::format
