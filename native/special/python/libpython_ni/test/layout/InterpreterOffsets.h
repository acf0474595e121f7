#pragma once

/* The offsets of the structures the stack walk reads, as one installed interpreter's own
 * headers give them. Filled by a C source compiled against those headers, once per version. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zq_interpreter_offsets {
    int present; /* 0: the headers were not installed when the tests were built */
    size_t threadStateSize;
    size_t threadStateNext;
    size_t threadStateThreadId;
    size_t threadStateNativeThreadId;
    size_t threadStateUniqueId;
    long threadStateCurrentFrame; /* -1 where absent */
    long threadStateCFrame;       /* -1 where absent */
    long cframeSize;
    long cframeCurrentFrame;
    size_t frameSize;
    size_t frameCode;
    size_t framePrevious;
    size_t frameInstructionPointer;
    long frameOwner; /* -1 where not read */
    long cFrameOwner;
    long interpreterFrameOwner; /* -1 where the version has none */
    size_t codeConstants;
    size_t codeFileName;
    size_t codeName;
    size_t codeQualifiedName;
    size_t codeFirstTraceable;
    size_t codeFirstInstruction;
    size_t objectType;
    size_t functionCode;
    size_t tupleItems;
    size_t stringHeader;
    size_t stringLength;
    size_t stringState;
    size_t compactStringSize;
    size_t nonCompactStringSize;
    size_t stringUtf8Length;
    size_t stringUtf8;
    size_t stringData;
    unsigned char stateKind2;   /* the state byte of a string of kind 2 */
    unsigned char stateCompact; /* ... of a compact string */
    unsigned char stateAscii;   /* ... of an ASCII string */
};

void zq_py311_offsets(struct zq_interpreter_offsets* out);
void zq_py312_offsets(struct zq_interpreter_offsets* out);
void zq_py313_offsets(struct zq_interpreter_offsets* out);

#ifdef __cplusplus
}
#endif
