#pragma once

// Where the agent lives and where it runs: its library, home and working directories, and
// whether the process is a serverless function. Both are found once, at agent creation.

#include <cstdint>
#include <optional>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::configuration {

// Serverless environments

enum class ServerlessKind : std::uint8_t {
    NONE = 0,
    AWS_LAMBDA = 1,
    AZURE_FUNCTIONS = 2,
};

/// The variables AWS Lambda sets for a function; empty when unset.
struct AwsLambdaEnvironment {
    std::string region;               ///< AWS_REGION
    std::string executionEnvironment; ///< AWS_EXECUTION_ENV
    std::string initializationType;   ///< AWS_LAMBDA_INITIALIZATION_TYPE
    std::string runtimeApi;           ///< AWS_LAMBDA_RUNTIME_API
    std::string functionName;         ///< AWS_LAMBDA_FUNCTION_NAME
    std::string functionVersion;      ///< AWS_LAMBDA_FUNCTION_VERSION
    std::string functionMemorySize;   ///< AWS_LAMBDA_FUNCTION_MEMORY_SIZE
    bool forceLambdaMode = false;     ///< ZQ_INTERNAL_FORCE_LAMBDA_MODE
};

/// The variables Azure sets for a Functions app; empty when unset.
struct AzureFunctionsEnvironment {
    std::string computeMode;      ///< WEBSITE_COMPUTE_MODE, else ZQ_WEBSITE_COMPUTE_MODE
    std::string extensionVersion; ///< FUNCTIONS_EXTENSION_VERSION
    std::string workerRuntime;    ///< FUNCTIONS_WORKER_RUNTIME
    std::string siteName;         ///< WEBSITE_SITE_NAME
    std::string instanceId;       ///< WEBSITE_INSTANCE_ID
    bool dedicated = false;       ///< computeMode is "dedicated", in any case
};

struct ServerlessInfo {
    ServerlessKind kind = ServerlessKind::NONE;
    AwsLambdaEnvironment awsLambda;
    AzureFunctionsEnvironment azureFunctions;
    /// The process may be frozen or discarded between invocations.
    bool transient = false;
};

AwsLambdaEnvironment readAwsLambdaEnvironment();
AzureFunctionsEnvironment readAzureFunctionsEnvironment();
bool isAwsLambda(const AwsLambdaEnvironment& environment);
bool isAzureFunctions(const AzureFunctionsEnvironment& environment);
/// Reads the environment; throws nothing but allocation failures.
ServerlessInfo detectServerlessEnvironment();

// Base paths

struct BasePaths {
    /// The agent library, absolute and normalised; empty when it could not be found.
    std::string agentPath;
    std::string homePath;
};

/// The agent core path the exported interface stored, if any. The Python layer above installs
/// its getter; until then no path is stored.
using AgentCorePathSource = std::optional<std::string> (*)();
void setAgentCorePathSource(AgentCorePathSource source) noexcept;

/// The stored agent core path, else the file of the library that holds this code, else the
/// environment (getAgentPathFromEnvVar). Throws std::system_error as that does.
std::string detectAgentLibraryPath(const char* agentPathHint, util::Log* log);
/// detectAgentLibraryPath made absolute and normalised.
std::string detectAgentPath(const char* agentPathHint, util::Log* log);
/// The library below ZQ_HOME, else ZQ_AGENTLIBRARY (ZEMBO_ prefixes too), absolute and
/// normalised. Throws std::system_error (ENOENT without a path, else the error of opening it).
std::string getAgentPathFromEnvVar(util::Log* log);
/// Nothing on Linux: the empty string.
std::string platformSpecificGetAgentPathFallback(const char* agentPathHint, util::Log* log);
/// ZQ_HOME when it holds agent/conf and agent/bin, else derived from the agent path.
std::string detectHomePath(util::Log* log, const BasePaths& basePaths);
/// Both; never throws for a path that cannot be found (it logs and leaves it empty).
BasePaths detectBasePaths(util::Log* log, const char* agentPathHint);
/// homePath + "/agent/conf".
std::string getAgentConfigPath(const BasePaths& basePaths);

namespace pathdetection {

/// What detectPaths works from.
struct PathDetectionInput {
    bool notStandalone = true;
    bool agentType7 = false;
    std::string homePath;
    std::string storage;
    std::string logDir;
    std::string dataStorage;
};

struct PathDetectionResult {
    std::string storagePath;
    std::string dataStoragePath;
    std::string runtimeConfigPath;
    std::string logPath;
};

/// Decides whether a candidate directory can be used; other policies derive from it.
class PathDetectionDefaultValidator {
public:
    virtual ~PathDetectionDefaultValidator() = default;
    /// A directory in which a file can be created (a probe file).
    virtual bool isDirectoryWritable(util::Log* log, const std::string& path);
    /// Exists, or was created with its parents (never writable for group or others).
    virtual bool ensureDirectoryExists(util::Log* log, const std::string& path);
};

/// The working directories. Throws util::AssertionErrorException when a home path is needed
/// and the input has none.
PathDetectionResult detectPaths(util::Log* log, const PathDetectionInput& input,
                                PathDetectionDefaultValidator& validator);

/// The fallback below the temporary directory: a directory of this user only
/// ("<tmp>/zembo-<euid>"), created 0700 or checked; empty when there is none to use.
std::string getPrivateTempDirectory();

} // namespace pathdetection

} // namespace agent::configuration
