#pragma once

// Stand-ins for the AWS services the agent talks to, as routes of the test monitoring server:
// the container credentials endpoint (GET, checks its authorization token) and Secrets
// Manager's GetSecretValue (POST "/", checks its target header). Answers come from the
// route's script first, so a test can make any of them fail.

#include "TestMonitoringServer.h"

#include <string>

namespace testserver::aws {

/// The text as a JSON string literal (quotes, backslashes and control characters escaped).
inline std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[(c >> 4) & 0xf];
            out += kHex[c & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct ContainerCredentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string token;
};

/// GET on the path: the credentials when the Authorization header is the token, else 401.
inline void routeContainerCredentials(TestMonitoringServer& server, const std::string& path,
                                      const std::string& authorizationToken,
                                      const ContainerCredentials& credentials)
{
    server.route(path, [authorizationToken, credentials](const RecordedRequest& request) {
        if (request.method != "GET" || request.header("Authorization") != authorizationToken) {
            return Reply::withStatus(401);
        }
        return Reply::text("{\"AccessKeyId\":" + jsonString(credentials.accessKeyId) +
                               ",\"SecretAccessKey\":" + jsonString(credentials.secretAccessKey) +
                               ",\"Token\":" + jsonString(credentials.token) +
                               ",\"Expiration\":\"2030-01-01T00:00:00Z\"}",
                           "application/json");
    });
}

/// An answer of GetSecretValue that carries the secret as text.
inline Reply secretAnswer(const std::string& secretString)
{
    return Reply::text("{\"ARN\":\"arn:aws:secretsmanager:eu-west-1:123456789012:secret:t\","
                       "\"Name\":\"t\",\"SecretString\":" +
                           jsonString(secretString) + ",\"VersionId\":\"v1\"}",
                       "application/x-amz-json-1.1");
}

/// POST "/" as GetSecretValue: the secret when the target header names the operation, else 400.
inline void routeSecretsManager(TestMonitoringServer& server, const std::string& secretString)
{
    server.route("/", [secretString](const RecordedRequest& request) {
        if (request.method != "POST" ||
            request.header("x-amz-target") != "secretsmanager.GetSecretValue") {
            return Reply::withStatus(400);
        }
        return secretAnswer(secretString);
    });
}

} // namespace testserver::aws
