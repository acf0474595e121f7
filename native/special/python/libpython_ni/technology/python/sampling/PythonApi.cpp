/*
 * Asks whichever finalisation query the interpreter exports, trying the public name first; tryGet
 * yields null for a missing one instead of throwing.
 */
#include <technology/python/sampling/PythonApi.h>

namespace technology::python::sampling::api {

bool isFinalizing() noexcept
{
    if (int (*isFinalizingFunction)() = WeakPy_IsFinalizing.tryGet()) {
        return isFinalizingFunction() != 0;
    }
    if (int (*isFinalizingFunction)() = Weak_Py_IsFinalizing.tryGet()) {
        return isFinalizingFunction() != 0;
    }
    return false;
}

} // namespace technology::python::sampling::api
