#pragma once

// The interpreter structures the stack walk copies, per CPython version: the byte offsets of
// the fields it reads and the size of the prefix it copies of each structure (all pointers and
// identifiers 64-bit). The walk and the code registry are templates over these traits, built
// once per version. Offsets that a version lacks are std::nullopt.

#include <technology/python/sampling/InterpreterString.h>
#include <technology/python/sampling/ProcessMemory.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace technology::python::sampling::layout {

/// What CPython 3.12, 3.13 and 3.14 share.
struct Py312Family {
    static constexpr StringLayout strings = STRING_LAYOUT_312;

    // PyThreadState
    static constexpr std::size_t threadStateNext = 8;
    static constexpr std::size_t threadStateUniqueId = 224; // logged as ID

    // _PyInterpreterFrame
    static constexpr std::size_t frameCode = 0;
    static constexpr std::size_t framePrevious = 8;
    static constexpr std::size_t frameInstructionPointer = 56;

    // PyCodeObject
    static constexpr std::size_t codeConstants = 24;
    static constexpr std::size_t codeType = 8;
    static constexpr std::size_t codeFileName = 112;
    static constexpr std::size_t codeName = 120;
    static constexpr std::size_t codeQualifiedName = 128;

    // PyObject, PyFunctionObject
    static constexpr std::size_t objectType = 8;
    static constexpr std::size_t functionCode = 48;
};

struct Py312 : Py312Family {
    static constexpr std::string_view versionPrefix = "3.12.";
    static constexpr int abiId = 2;
    static constexpr bool hasCodeRegistry = true;

    static constexpr std::size_t threadStateSize = 288;
    static constexpr std::size_t threadStateThreadId = 136;       // logged as TID
    static constexpr std::size_t threadStateNativeThreadId = 144; // logged as NID
    static constexpr std::optional<std::size_t> threadStateCurrentFrame = std::nullopt;
    static constexpr std::optional<std::size_t> threadStateCFrame = 56;

    static constexpr std::size_t cframeSize = 16;
    static constexpr std::size_t cframeCurrentFrame = 0;

    static constexpr std::size_t frameSize = 80;
    static constexpr bool frameCodeTagged = false;
    static constexpr std::optional<std::size_t> frameOwner = 70;
    static constexpr std::array<std::uint8_t, 1> cFrameOwners = {3};

    static constexpr std::size_t codeSize = 200;
    static constexpr std::size_t codeFirstTraceable = 176; // signed 32-bit
    static constexpr std::size_t codeFirstInstruction = 192;

    static constexpr std::size_t tupleItems = 24;
};

struct Py313 : Py312Family {
    static constexpr std::string_view versionPrefix = "3.13.";
    static constexpr int abiId = 1;
    static constexpr bool hasCodeRegistry = true;

    static constexpr std::size_t threadStateSize = 304;
    static constexpr std::size_t threadStateThreadId = 152;
    static constexpr std::size_t threadStateNativeThreadId = 160;
    static constexpr std::optional<std::size_t> threadStateCurrentFrame = 72;
    static constexpr std::optional<std::size_t> threadStateCFrame = std::nullopt;

    static constexpr std::size_t cframeSize = 0;
    static constexpr std::size_t cframeCurrentFrame = 0;

    static constexpr std::size_t frameSize = 80;
    static constexpr bool frameCodeTagged = false;
    static constexpr std::optional<std::size_t> frameOwner = 70;
    static constexpr std::array<std::uint8_t, 1> cFrameOwners = {3};

    static constexpr std::size_t codeSize = 208;
    static constexpr std::size_t codeFirstTraceable = 184;
    static constexpr std::size_t codeFirstInstruction = 200;

    static constexpr std::size_t tupleItems = 24;
};

struct Py314 : Py312Family {
    static constexpr std::string_view versionPrefix = "3.14.";
    static constexpr int abiId = 0;
    static constexpr bool hasCodeRegistry = true;

    static constexpr std::size_t threadStateSize = 824;
    static constexpr std::size_t threadStateThreadId = 152;
    static constexpr std::size_t threadStateNativeThreadId = 160;
    static constexpr std::optional<std::size_t> threadStateCurrentFrame = 72;
    static constexpr std::optional<std::size_t> threadStateCFrame = std::nullopt;

    static constexpr std::size_t cframeSize = 0;
    static constexpr std::size_t cframeCurrentFrame = 0;

    static constexpr std::size_t frameSize = 88;
    /// The code reference is tagged: bit 0 is cleared to get the address.
    static constexpr bool frameCodeTagged = true;
    static constexpr std::optional<std::size_t> frameOwner = 74;
    static constexpr std::array<std::uint8_t, 2> cFrameOwners = {3, 4};

    static constexpr std::size_t codeSize = 216;
    static constexpr std::size_t codeFirstTraceable = 192;
    static constexpr std::size_t codeFirstInstruction = 208;

    static constexpr std::size_t tupleItems = 32;
};

/// CPython 3.11: no code watcher (so no registry), the top frame behind the C-frame record,
/// no owner byte, and the older string layout.
struct Py311 {
    static constexpr std::string_view versionPrefix = "3.11.";
    static constexpr int abiId = 3;
    static constexpr bool hasCodeRegistry = false;
    static constexpr StringLayout strings = STRING_LAYOUT_311;

    static constexpr std::size_t threadStateSize = 360;
    static constexpr std::size_t threadStateNext = 8;
    static constexpr std::size_t threadStateThreadId = 152;
    static constexpr std::size_t threadStateNativeThreadId = 160;
    static constexpr std::size_t threadStateUniqueId = 240;
    static constexpr std::optional<std::size_t> threadStateCurrentFrame = std::nullopt;
    static constexpr std::optional<std::size_t> threadStateCFrame = 56;

    static constexpr std::size_t cframeSize = 24;
    static constexpr std::size_t cframeCurrentFrame = 8;

    static constexpr std::size_t frameSize = 80;
    static constexpr std::size_t frameCode = 32;
    static constexpr bool frameCodeTagged = false;
    static constexpr std::size_t framePrevious = 48;
    static constexpr std::size_t frameInstructionPointer = 56;
    static constexpr std::optional<std::size_t> frameOwner = std::nullopt;
    static constexpr std::array<std::uint8_t, 0> cFrameOwners = {};

    static constexpr std::size_t codeSize = 192;
    static constexpr std::size_t codeConstants = 24;
    static constexpr std::size_t codeType = 8;
    static constexpr std::size_t codeFileName = 112;
    static constexpr std::size_t codeQualifiedName = 128;
    static constexpr std::size_t codeFirstTraceable = 168;
    static constexpr std::size_t codeFirstInstruction = 184;

    static constexpr std::size_t objectType = 8;
    static constexpr std::size_t functionCode = 48;
    static constexpr std::size_t tupleItems = 24;
};

/// The copies of one version's structures: read them with readStruct, their fields with get.
template <typename Layout>
struct Copies {
    using ThreadState = StructCopy<Layout::threadStateSize>;
    using Frame = StructCopy<Layout::frameSize>;
    using Code = StructCopy<Layout::codeSize>;
};

/// The C-frame record of the versions that have one.
template <typename Layout>
requires(Layout::threadStateCFrame.has_value()) using CFrameCopy = StructCopy<Layout::cframeSize>;

/// Whether a frame owner marks a frame pushed by C code, which the walk passes over.
template <typename Layout>
constexpr bool isCFrameOwner(std::uint8_t owner) noexcept
{
    for (const std::uint8_t value : Layout::cFrameOwners) {
        if (value == owner) {
            return true;
        }
    }
    return false;
}

/// The code object's address from a frame's code reference.
template <typename Layout>
constexpr std::uintptr_t codeAddress(std::uintptr_t reference) noexcept
{
    if constexpr (Layout::frameCodeTagged) {
        return reference & ~std::uintptr_t{1};
    } else {
        return reference;
    }
}

} // namespace technology::python::sampling::layout
