#pragma once

// The base of every generated encoder: a typed front end over an OutputBuffer that keeps the
// nesting discipline. A start method opens a nested message and returns its child encoder;
// the parent is inactive until the child is closed (destroyed), and every method of an
// inactive encoder fails the assertion "isActive".

#include <protostream/OutputBuffer.h>

#include <cstdint>
#include <string_view>

namespace util {
class HashableString;
}

namespace protostream {

class ProtobufMessageEncoder {
public:
    /// What a start method hands to the child encoder's constructor.
    struct Child {
        OutputBuffer* buffer;
        ProtobufMessageEncoder* parent;
        std::int32_t fieldNumber;
    };

    /// A root encoder: writes into the buffer, closing writes nothing.
    explicit ProtobufMessageEncoder(OutputBuffer& buffer) noexcept
        : m_buffer(&buffer), m_parent(nullptr), m_fieldNumber(-1), m_isActive(true)
    {
    }
    explicit ProtobufMessageEncoder(const Child& child) noexcept
        : m_buffer(child.buffer), m_parent(child.parent), m_fieldNumber(child.fieldNumber),
          m_isActive(true)
    {
    }
    /// Not movable: an open child encoder points at its parent, and a child could be moved
    /// away from its own children. Start methods return their encoders as prvalues.
    ProtobufMessageEncoder(ProtobufMessageEncoder&&) = delete;
    ProtobufMessageEncoder(const ProtobufMessageEncoder&) = delete;
    ProtobufMessageEncoder& operator=(const ProtobufMessageEncoder&) = delete;
    ProtobufMessageEncoder& operator=(ProtobufMessageEncoder&&) = delete;

    ~ProtobufMessageEncoder() { close(); }

    /// Closes a nested message (its length and tag are appended) and re-activates the parent.
    /// Closing again, or closing a root encoder, writes nothing.
    void close()
    {
        if (m_parent != nullptr) {
            m_buffer->finishNestedField(static_cast<std::uint32_t>(m_fieldNumber));
            m_parent->m_isActive = true;
            m_parent = nullptr;
        }
        m_isActive = false;
    }

    bool isActive() const noexcept { return m_isActive; }
    OutputBuffer& buffer() const noexcept { return *m_buffer; }
    ProtobufMessageEncoder* parent() const noexcept { return m_parent; }
    std::int32_t fieldNumber() const noexcept { return m_fieldNumber; }

    /// A nested protocols.dispatching.HashableString under the field: nothing for the empty
    /// value; otherwise only unavailable (5) = 1, or only the hash (1, fixed64), or the text
    /// (3) with the CCSID (2, left out for 1209) and the truncated mark (4). A value with text
    /// but CCSID 0 throws IllegalArgumentException before anything is written.
    void writeHashableString(std::uint32_t field, const util::HashableString& value);
    /// writeHashableString(secondField, second), then writeHashableString(firstField, first),
    /// then close(): the child of two texts that header lists are made of, `first` leading on
    /// the wire. Two short UTF-8 texts without marks, as nearly every header entry has, are
    /// appended in one step.
    void writeTextPairAndClose(std::uint32_t firstField, const util::HashableString& first,
                               std::uint32_t secondField, const util::HashableString& second);
    /// writeTextPairAndClose for two UTF-8 texts without a hash or marks, given as their bytes
    /// (texts kept outside a hashable string): true when both took the one-step form; false,
    /// with nothing written and the encoder still open, for a longer text. The buffer's string
    /// observer is not told of them.
    bool tryWriteUtf8PairAndClose(std::uint32_t firstField, std::string_view first,
                                  std::uint32_t secondField, std::string_view second);

protected:
    /// Opens a nested message under the field: this encoder turns inactive until the child
    /// made from the result is closed.
    Child startChild(std::int32_t fieldNumber)
    {
        m_isActive = false;
        m_buffer->pushMessageStart();
        return Child{m_buffer, this, fieldNumber};
    }

private:
    OutputBuffer* m_buffer;
    ProtobufMessageEncoder* m_parent;
    std::int32_t m_fieldNumber;
    bool m_isActive;
};

namespace detail {

/// A method of an inactive encoder was called: the assertion hook, then
/// AssertionErrorException "Assertion \"isActive\" failed." located in the method.
[[noreturn, gnu::cold]] void throwNotActive(const char* file, int line, const char* method,
                                            const char* signature);

} // namespace detail

} // namespace protostream

/// The first statement of every generated method.
#define PROTOSTREAM_REQUIRE_ACTIVE()                                                               \
    do {                                                                                           \
        if (!isActive()) [[unlikely]] {                                                            \
            ::protostream::detail::throwNotActive(__FILE__, __LINE__, __func__,                    \
                                                  __PRETTY_FUNCTION__);                            \
        }                                                                                          \
    } while (0)
