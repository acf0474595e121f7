#pragma once

#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace correlation {

/// The tagged value that carries one field value into an attachment. Each field reads it with
/// the accessor of its type; a mismatch is a programming error (util::AssertionErrorException).
/// The value owns its strings and shared object; it is passed by const reference.
class AttachmentValue {
public:
    enum class Type : std::int32_t {
        UNINITIALIZED = 0,
        INTEGER = 1,
        STRING = 2,
        MAP = 3,
        DOUBLE = 4,
        COMPLEX = 5,
        BYTEARRAY = 6,
        FLOAT = 7,
        SHARED_PTR = 8,
    };

    AttachmentValue() noexcept = default;

    static AttachmentValue integer(std::int64_t value);
    static AttachmentValue doubleValue(double value);
    static AttachmentValue floatValue(float value);
    static AttachmentValue string(util::HashableString key);
    static AttachmentValue mapEntry(std::optional<util::HashableString> key,
                                    std::optional<util::HashableString> value);
    static AttachmentValue byteArray(util::HashableString bytes);
    /// A kind-specific record the caller owns for the duration of the call.
    static AttachmentValue complex(void* record);
    static AttachmentValue sharedPtr(std::shared_ptr<void> object);

    Type getType() const noexcept { return m_type; }
    bool isInteger() const noexcept { return m_type == Type::INTEGER; }
    bool isString() const noexcept { return m_type == Type::STRING; }
    bool isMapEntry() const noexcept { return m_type == Type::MAP; }
    bool isDouble() const noexcept { return m_type == Type::DOUBLE; }
    bool isComplex() const noexcept { return m_type == Type::COMPLEX; }
    bool isByteArray() const noexcept { return m_type == Type::BYTEARRAY; }
    bool isFloat() const noexcept { return m_type == Type::FLOAT; }
    bool isSharedPtr() const noexcept { return m_type == Type::SHARED_PTR; }

    // Each checks its condition and calls throwException with its text when it fails.
    std::int64_t getInteger() const;
    /// An integer read as a flag: true when not 0.
    bool getBoolean() const { return getInteger() != 0; }
    double getDouble() const;
    float getFloat() const;
    void* getComplex() const;
    const std::shared_ptr<void>& getSharedPtr() const;
    const util::HashableString& getString() const;
    const util::HashableString& getMapKey() const;
    const util::HashableString& getMapValue() const;
    const util::HashableString& getByteArray() const;
    /// The same checks as the accessors above; the text leaves the value (it stays of its
    /// type, its text moved out), for a receiver that keeps it.
    util::HashableString takeString();
    util::HashableString takeMapKey();
    util::HashableString takeMapValue();

    /// "correlation::AttachmentValue: condition '<condition>' failed. Attachment type is
    /// Type::<name>." as util::AssertionErrorException.
    [[noreturn]] void throwException(const char* condition) const;

    /// "Type::INTEGER" and so on; "invalid Type enum" for any other number.
    static const char* getTypeName(Type type) noexcept;

private:
    union Scalar {
        std::int64_t i;
        double d;
        float f;
        void* p;
    };

    Type m_type = Type::UNINITIALIZED;
    Scalar m_scalar{.i = 0};
    std::optional<util::HashableString> m_key;
    std::optional<util::HashableString> m_value;
    std::shared_ptr<void> m_sharedPtr;
};

/// One field of a batch that the core sets under a single lock: the value is handed over to the
/// attachment, and `set` tells afterwards whether the field took it.
struct AttachmentFieldValue {
    std::int32_t field = 0;
    AttachmentValue value;
    bool set = false;
};

} // namespace correlation
