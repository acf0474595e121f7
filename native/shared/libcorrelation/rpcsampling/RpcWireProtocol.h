#pragma once

#include <util/EnumFormatter.h>

#include <cstdint>

namespace rpcsampling {

/// The wire protocol of a remote call. The spellings of the names are part of the rule texts
/// that the server and the logs know ("GPRC_UNARY" and "GRPC_CLIENSTREAM" included).
enum class RpcWireProtocol : std::int32_t {
    UNDEFINED = 0,
    ADK = 1,
    DOTNET_REMOTING = 2,
    DOTNET_REMOTING_TCP = 3,
    DOTNET_REMOTING_HTTP = 4,
    DOTNET_REMOTING_XMLRPC = 5,
    GRPC = 6,
    GRPC_BIDI = 7,
    GPRC_UNARY = 8,
    GRPC_SERVERSTREAM = 9,
    GRPC_CLIENSTREAM = 10,
    AWS_SDK = 11,
};

} // namespace rpcsampling

template <>
struct util::EnumNames<rpcsampling::RpcWireProtocol> {
    static constexpr std::string_view NAME = "RpcWireProtocol";
    static const char* shortName(rpcsampling::RpcWireProtocol value) noexcept;
};

template <>
struct fmt::formatter<rpcsampling::RpcWireProtocol>
    : util::EnumFormatter<rpcsampling::RpcWireProtocol> {
};
