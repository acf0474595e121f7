#pragma once

// The handlers of Python content on the process that reports it: measurements go to both
// metric collectors ("TimeSeriesV3" first, then "VornV2"), software components to the
// software-component reporter, and, in the companion, stack samples and pause requests to the
// multi-process ambient sampler, which the first of them creates.

namespace technology::python {

class PythonAgent;

/// Registers the handlers with the agent's content handler registry, under the Python content
/// domain, in the order above; the sampler's two only in the COMPANION. Called once, at
/// initialisation; failures are logged by the registration and skipped.
void registerPythonContentHandlers(PythonAgent& agent);

} // namespace technology::python
