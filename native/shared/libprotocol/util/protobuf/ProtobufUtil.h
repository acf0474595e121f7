#pragma once

// Small helpers over the protobuf-c descriptors of the older protocol messages.

#include <protobuf-c/protobuf-c.h>

#include <string_view>

namespace util::protobuf {

/// The name of an enumeration value as protobuf-c finds it in the descriptor, or "<unknown>"
/// for a value without a name (or without a descriptor).
const char* getEnumValueName(const ProtobufCEnumDescriptor* descriptor, int value) noexcept;

/// The first field, in declaration order, whose name equals fieldName when both are
/// upper-cased with the global locale; null when there is none. Used to pick one-of members by
/// name. A null descriptor or name: IllegalArgumentException "descriptor != nullptr" or
/// "field_name != nullptr".
const ProtobufCFieldDescriptor*
get_field_by_name_ignore_case(const ProtobufCMessageDescriptor* descriptor, const char* field_name);

} // namespace util::protobuf
