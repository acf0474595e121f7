#pragma once

// The interpreter functions and objects the sample readers use, each looked up by name at run
// time (see WeakFunction.h). Interpreter types stay opaque: pointers are addresses here.
// Tests stand fakes in for them through setForTesting.

#include <technology/python/sampling/WeakFunction.h>

#include <sys/types.h>

namespace technology::python::sampling::api {

/// The interpreter's code events (an int-sized C enumeration): 0 is a creation, any other
/// value a destruction.
enum PyCodeEvent : int { PY_CODE_EVENT_CREATE = 0, PY_CODE_EVENT_DESTROY = 1 };

/// PyCode_WatchCallback.
using CodeWatchCallback = int (*)(PyCodeEvent event, void* code);
/// gcvisitobjects_t: return 0 to stop the visit.
using GcVisitor = int (*)(void* object, void* context);

inline WeakFunction<const char* (*)()> WeakPy_GetVersion{"Py_GetVersion"};
inline WeakFunction<void* (*)()> WeakPyThreadState_Get{"PyThreadState_Get"};
inline WeakFunction<void* (*)(void*)> WeakPyThreadState_GetInterpreter{
    "PyThreadState_GetInterpreter"};
inline WeakFunction<void* (*)(void*)> WeakPyInterpreterState_ThreadHead{
    "PyInterpreterState_ThreadHead"};
/// 3.13 and later; earlier interpreters have _Py_IsFinalizing.
inline WeakFunction<int (*)()> WeakPy_IsFinalizing{"Py_IsFinalizing"};
inline WeakFunction<int (*)()> Weak_Py_IsFinalizing{"_Py_IsFinalizing"};

inline WeakFunction<ssize_t (*)(void*)> WeakPyTuple_Size{"PyTuple_Size"};
inline WeakFunction<void (*)()> WeakPyErr_Clear{"PyErr_Clear"};
inline WeakFunction<void (*)(void**, void**, void**)> WeakPyErr_Fetch{"PyErr_Fetch"};
inline WeakFunction<void (*)(void*, void*, void*)> WeakPyErr_Restore{"PyErr_Restore"};

// 3.12 and later.
inline WeakFunction<int (*)(CodeWatchCallback)> WeakPyCode_AddWatcher{"PyCode_AddWatcher"};
inline WeakFunction<int (*)(int)> WeakPyCode_ClearWatcher{"PyCode_ClearWatcher"};
inline WeakFunction<void (*)(GcVisitor, void*)> WeakPyUnstable_GC_VisitObjects{
    "PyUnstable_GC_VisitObjects"};

inline WeakObject WeakPyCode_Type{"PyCode_Type"};
inline WeakObject WeakPyFunction_Type{"PyFunction_Type"};

/// Whether the interpreter has begun to finalise (false where it cannot tell): after that no
/// interpreter function may be called from a thread of ours.
bool isFinalizing() noexcept;

} // namespace technology::python::sampling::api
