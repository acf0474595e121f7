#pragma once

#include <basics/string/StringTupleBuffer.h>

#include <cstdint>

namespace agent::multiprocess {

/// The outcomes of writing and reading a shared string list, under the names its log lines use;
/// the values are those of basics::string::StringTupleBuffer::Status.
enum class StoreWriteStatus : std::uint32_t {
    AllWritten = 0,
    TooShort = 1,
    NoBufferProvided = 2,
    TooManyEntries = 3,
    EntryExceedsLimit = 4,
    /// The buffer's lock was not had within its bound (a writer stopped inside).
    Unavailable = 5,
};

enum class StoreReadStatus : std::uint32_t {
    AllRead = 0,
    TooShort = 1,
    NoBufferProvided = 2,
};

inline StoreWriteStatus toStoreWriteStatus(basics::string::StringTupleBuffer::Status status)
{
    return static_cast<StoreWriteStatus>(status);
}

inline StoreReadStatus toStoreReadStatus(basics::string::StringTupleBuffer::Status status)
{
    return static_cast<StoreReadStatus>(status);
}

/// "StoreWriteStatus::AllWritten" and so on; "invalid StoreWriteStatus enum" for other values.
inline const char* toString(StoreWriteStatus status) noexcept
{
    switch (status) {
    case StoreWriteStatus::AllWritten:
        return "StoreWriteStatus::AllWritten";
    case StoreWriteStatus::TooShort:
        return "StoreWriteStatus::TooShort";
    case StoreWriteStatus::NoBufferProvided:
        return "StoreWriteStatus::NoBufferProvided";
    case StoreWriteStatus::TooManyEntries:
        return "StoreWriteStatus::TooManyEntries";
    case StoreWriteStatus::EntryExceedsLimit:
        return "StoreWriteStatus::EntryExceedsLimit";
    case StoreWriteStatus::Unavailable:
        return "StoreWriteStatus::Unavailable";
    }
    return "invalid StoreWriteStatus enum";
}

inline const char* toString(StoreReadStatus status) noexcept
{
    switch (status) {
    case StoreReadStatus::AllRead:
        return "StoreReadStatus::AllRead";
    case StoreReadStatus::TooShort:
        return "StoreReadStatus::TooShort";
    case StoreReadStatus::NoBufferProvided:
        return "StoreReadStatus::NoBufferProvided";
    }
    return "invalid StoreReadStatus enum";
}

} // namespace agent::multiprocess
