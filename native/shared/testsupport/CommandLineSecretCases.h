#pragma once

// The command-line forms that carry a secret in an argument of its own, or attached to an
// option, and the forms that carry none. Every place that logs, stores or sends a command line
// runs them, so that none of them masks the arguments one by one out of their context.

#include <string>
#include <vector>

namespace commandlinecases {

struct Case {
    std::vector<std::string> arguments;
    /// The arguments as every place shows them (blanks in arguments as they are).
    std::vector<std::string> shown;
    /// Texts that must appear nowhere.
    std::vector<std::string> secrets;
};

/// Cases for a program that is not a database client (argument 0 "python").
inline const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {{"--aws-secret-access-key", "AkS3cr1t"},
         {"--aws-secret-access-key", "<hidden>"},
         {"AkS3cr1t"}},
        {{"--passphrase", "PhR4se0"}, {"--passphrase", "<hidden>"}, {"PhR4se0"}},
        {{"--bearer", "Be4rTok"}, {"--bearer", "<hidden>"}, {"Be4rTok"}},
        {{"--auth", "bob:Au7hPw"}, {"--auth", "<hidden>"}, {"Au7hPw"}},
        {{"-u", "carol:Cu8lPw"}, {"-u", "carol:<hidden>"}, {"Cu8lPw"}},
        {{"-p", "DashPw5"}, {"-p", "<hidden>"}, {"DashPw5"}},
        {{"--password", "hunter2"}, {"--password", "<hidden>"}, {"hunter2"}},
        {{"--token", "T0kVal9"}, {"--token", "<hidden>"}, {"T0kVal9"}},
        {{"--api-key", "K3yVal4"}, {"--api-key", "<hidden>"}, {"K3yVal4"}},
        {{"--cookie", "sid=C00k13"}, {"--cookie", "<hidden>"}, {"C00k13"}},
        {{"-H", "Cookie: a=b; session=S3ss10n"}, {"-H", "Cookie: <hidden>"}, {"S3ss10n"}},
        {{"--client-secret=Cl13ntS"}, {"--client-secret=<hidden>"}, {"Cl13ntS"}},
        // Six digits after a lone "-p" are no port: a numeric password.
        {{"-p", "987654"}, {"-p", "<hidden>"}, {"987654"}},
        // Plainly no secrets.
        {{"--port", "8080"}, {"--port", "8080"}, {}},
        {{"--keyboard", "de-ch"}, {"--keyboard", "de-ch"}, {}},
        {{"-p", "9090"}, {"-p", "9090"}, {}},
        {{"-p", "65535"}, {"-p", "65535"}, {}},
        {{"--workers=4"}, {"--workers=4"}, {}},
    };
    return all;
}

/// All cases as one command line after argument 0, and what it shows.
inline std::vector<std::string> allArguments()
{
    std::vector<std::string> out;
    for (const Case& c : cases()) {
        out.insert(out.end(), c.arguments.begin(), c.arguments.end());
    }
    return out;
}

inline std::vector<std::string> allShown()
{
    std::vector<std::string> out;
    for (const Case& c : cases()) {
        out.insert(out.end(), c.shown.begin(), c.shown.end());
    }
    return out;
}

inline std::vector<std::string> allSecrets()
{
    std::vector<std::string> out;
    for (const Case& c : cases()) {
        out.insert(out.end(), c.secrets.begin(), c.secrets.end());
    }
    return out;
}

} // namespace commandlinecases
