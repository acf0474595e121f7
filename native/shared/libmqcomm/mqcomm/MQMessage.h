#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mqcomm {

/// One message of the local channel to the OS agent. HELLO and BYE are management messages
/// (kind 100) whose payload is the magic, the version and the type; a regular message carries
/// the caller's bytes.
class MQMessage {
public:
    static constexpr int32_t VERSION = 1;
    static constexpr int32_t TYPE_HELLO = 20;
    static constexpr int32_t TYPE_BYE = 30;
    static constexpr int32_t TYPE_REGULAR = 100;
    static constexpr int32_t KIND_MANAGEMENT = 100;
    static constexpr int32_t KIND_REGULAR = 1;
    /// The text that opens the payload of every management message.
    static constexpr std::string_view MAGIC{"TOLVMQ"};

    virtual ~MQMessage() = default;

    /// The payload as a new vector; a regular message gives its own away (call it once).
    virtual std::vector<uint8_t> getData() = 0;
    virtual int32_t getType() const { return _type; }
    virtual std::size_t getDataSize() const = 0;
    /// Bytes held by the object, for the queues' memory figures.
    virtual std::size_t getMemorySize() const = 0;

    int32_t getVersion() const noexcept { return _version; }
    int32_t getKind() const noexcept { return _kind; }
    /// The accepted connection a listening endpoint read the message from; -1 otherwise.
    int getConnection() const noexcept { return _connection; }
    void setConnection(int fd) noexcept { _connection = fd; }

protected:
    MQMessage(int32_t type, int32_t kind) noexcept : _type(type), _kind(kind) {}

    int32_t _version = VERSION;
    int32_t _type;
    int32_t _kind;
    int _connection = -1;
};

/// HELLO or BYE: the magic, byte 1 (the version) and the type byte.
class MQManagementMessage : public MQMessage {
public:
    std::vector<uint8_t> getData() override;
    std::size_t getDataSize() const override { return MAGIC.size() + 2; }
    std::size_t getMemorySize() const override { return 24; }

protected:
    explicit MQManagementMessage(int32_t type) noexcept : MQMessage(type, KIND_MANAGEMENT) {}
};

class MQHelloMessage : public MQManagementMessage {
public:
    MQHelloMessage() noexcept : MQManagementMessage(TYPE_HELLO) {}
};

class MQByeMessage : public MQManagementMessage {
public:
    MQByeMessage() noexcept : MQManagementMessage(TYPE_BYE) {}
};

class MQRegularMessage : public MQMessage {
public:
    /// Copies the bytes.
    MQRegularMessage(const void* data, std::size_t size);
    explicit MQRegularMessage(std::vector<uint8_t> data) noexcept
        : MQMessage(TYPE_REGULAR, KIND_REGULAR), _data(std::move(data))
    {
    }

    std::vector<uint8_t> getData() override { return std::move(_data); }
    std::size_t getDataSize() const override { return _data.size(); }
    std::size_t getMemorySize() const override { return 48 + _data.size(); }

private:
    std::vector<uint8_t> _data;
};

} // namespace mqcomm
