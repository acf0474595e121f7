// zq_test_monitoring_server: the test monitoring server as a program of its own, for starting
// by hand or as a child process that a test kills. It prints "listening on <url>" once the
// port is bound, one line per request, and runs until SIGINT or SIGTERM. With --record FILE it
// also appends every request to FILE as one JSON line (headers, the decoded body and each
// envelope message, bytes in hex), which tests in other languages read. With --cluster it
// answers the agent's initial setup, cluster time and cluster runtime info requests as a
// cluster does (cluster id 5, the cluster time from this machine's clock), so that an agent
// completes its start and traces. With --runtime-config FILE as well, those answers also carry
// the file's text as the runtime configuration, with the agent monitoring mode FULL. SIGUSR1
// makes it silent (it reads requests and never answers), SIGUSR2 slow (every answer one byte a
// second); with --mode-file FILE it writes the name of the mode it applied ("silent", "slow")
// into FILE, so that a test knows when the change holds. With --server-requests DIR the
// answer to an agent's heartbeat (the synchronous channel, whose answers the agent reads) also
// carries the server's own requests that a test dropped into DIR for that agent: one file per
// request, named "<agent id in 16 hex digits>.<content type>.<message id>" and holding the
// request's content; the server renames each file it sent to "<name>.sent". The agent's
// answers come back as recorded RESPONSE messages with that message id.

#include "TestCertificates.h"
#include "TestMonitoringServer.h"

#include <protocols/dispatching/Enumerations.pb-c.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
/// 0 as started, 1 silent, 2 slow.
volatile std::sig_atomic_t g_mode = 0;

void onSignal(int)
{
    g_stop = 1;
}

void onModeSignal(int signal)
{
    g_mode = signal == SIGUSR1 ? 1 : 2;
}

/// Writes a line through a rename, so that a reader never sees half of it (a script waits
/// for the port file to be non-empty and then reads it).
template <typename T>
void writeLine(const std::string& file, const T& value)
{
    const std::string temporary = file + ".tmp";
    std::ofstream(temporary) << value << "\n";
    std::rename(temporary.c_str(), file.c_str());
}

int usage()
{
    std::cerr << "usage: zq_test_monitoring_server [--tls --cert-dir DIR [--http1-only] "
                 "[--fallback-certificate]] [--port N] [--port-file FILE] [--record FILE] "
                 "[--cluster [--runtime-config FILE] [--server-requests DIR]] "
                 "[--mode-file FILE]\n";
    return 2;
}

std::string jsonText(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            // Header bytes outside printable ASCII are kept byte for byte as \u00XX.
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string hexText(std::string_view bytes)
{
    // Every recorded byte passes here twice (the body and its messages' contents): written in
    // place, not appended one character at a time, it costs the benchmarks' cores a fraction.
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2 + 2, '"');
    char* at = out.data() + 1;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        at[0] = digits[u >> 4];
        at[1] = digits[u & 15];
        at += 2;
    }
    return out;
}

/// One request as a JSON line.
std::string recordLine(const testserver::RecordedRequest& r)
{
    std::string line = "{\"method\":" + jsonText(r.method) + ",\"path\":" + jsonText(r.path) +
                       ",\"target\":" + jsonText(r.target) + ",\"headers\":[";
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
        line += (i == 0 ? "[" : ",[") + jsonText(r.headers[i].first) + "," +
                jsonText(r.headers[i].second) + "]";
    }
    line += "],\"body\":" + hexText(r.decodedBody.empty() ? r.body : r.decodedBody) +
            ",\"envelopes\":[";
    if (r.envelopes) {
        for (std::size_t e = 0; e < r.envelopes->size(); ++e) {
            const auto& envelope = (*r.envelopes)[e];
            line += std::string(e == 0 ? "" : ",") +
                    "{\"tenant\":" + jsonText(envelope.tenantUUID) + ",\"messages\":[";
            for (std::size_t m = 0; m < envelope.messages.size(); ++m) {
                const auto& message = envelope.messages[m];
                line += std::string(m == 0 ? "" : ",") +
                        "{\"contentType\":" + std::to_string(message.contentType) +
                        ",\"mepType\":" + std::to_string(message.mepType) +
                        ",\"senderId64\":" +
                        std::to_string(static_cast<std::uint64_t>(message.senderId64));
                if (message.messageId) {
                    line += ",\"messageId\":" + std::to_string(*message.messageId);
                }
                line += ",\"content\":" + hexText(message.content) + "}";
            }
            line += "]}";
        }
    }
    return line + "]}\n";
}

/// The requests waiting in dir for the agent that sent r's heartbeat, each file renamed once
/// it is taken (a request goes once). Nothing for a post without a heartbeat: only the
/// synchronous channel's answers are read by the agent.
std::vector<testserver::EnvelopeMessage> takeServerRequests(const std::string& dir,
                                                            const testserver::RecordedRequest& r)
{
    std::vector<testserver::EnvelopeMessage> taken;
    std::set<std::uint64_t> senders;
    for (const auto& envelope : r.envelopes.value_or(std::vector<testserver::Envelope>{})) {
        for (const auto& message : envelope.messages) {
            if (message.contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT) {
                senders.insert(static_cast<std::uint64_t>(message.senderId64));
            }
        }
    }
    if (senders.empty()) {
        return taken;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        unsigned long long agent = 0;
        int contentType = 0;
        unsigned messageId = 0;
        int used = 0;
        if (name.size() < 16 ||
            std::sscanf(name.c_str(), "%16llx.%d.%u%n", &agent, &contentType, &messageId, &used) !=
                3 ||
            static_cast<std::size_t>(used) != name.size() || senders.count(agent) == 0) {
            continue;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        std::string content(std::istreambuf_iterator<char>(file), {});
        file.close();
        std::filesystem::rename(entry.path(), entry.path().string() + ".sent", error);
        if (error) {
            continue;
        }
        testserver::EnvelopeMessage message;
        message.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
        message.target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
        message.mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST;
        message.messageId = messageId;
        message.contentType = contentType;
        message.targetId64 = static_cast<std::int64_t>(agent);
        message.content = std::move(content);
        taken.push_back(std::move(message));
    }
    return taken;
}

/// The reply with the requests added to its first envelope (made for the post's tenant when
/// the reply had none).
void addServerRequests(testserver::Reply& reply, const testserver::RecordedRequest& r,
                       std::vector<testserver::EnvelopeMessage> requests)
{
    if (requests.empty() || !r.envelopes || r.envelopes->empty()) {
        return;
    }
    std::vector<testserver::Envelope> envelopes;
    if (!reply.body.empty()) {
        envelopes = testserver::unpackEnvelopes(reply.body).value_or(envelopes);
    }
    if (envelopes.empty()) {
        testserver::Envelope envelope;
        envelope.tenantUUID = r.envelopes->front().tenantUUID;
        envelope.tenantToken = r.envelopes->front().tenantToken;
        envelopes.push_back(std::move(envelope));
    }
    for (auto& message : requests) {
        envelopes.front().messages.push_back(std::move(message));
    }
    reply.body = testserver::packEnvelopes(envelopes);
    if (std::none_of(reply.headers.begin(), reply.headers.end(),
                     [](const auto& header) { return header.first == "Content-Type"; })) {
        reply.headers.emplace_back("Content-Type", "application/bin");
    }
}

} // namespace

int main(int argc, char** argv)
{
    testserver::TestMonitoringServer::Options options;
    std::string certDir;
    std::string portFile;
    std::string recordFile;
    std::string modeFile;
    bool cluster = false;
    std::string runtimeConfiguration;
    std::string serverRequestDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--tls") {
            options.transport = testserver::TestMonitoringServer::Transport::TLS;
        } else if (arg == "--http1-only") {
            options.offerH2 = false;
        } else if (arg == "--fallback-certificate") {
            options.useFallbackCertificate = true;
        } else if (arg == "--cert-dir" && hasValue) {
            certDir = argv[++i];
        } else if (arg == "--port" && hasValue) {
            options.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
        } else if (arg == "--port-file" && hasValue) {
            portFile = argv[++i];
        } else if (arg == "--cluster") {
            cluster = true;
        } else if (arg == "--runtime-config" && hasValue) {
            std::ifstream file(argv[++i], std::ios::binary);
            if (!file) {
                return usage();
            }
            runtimeConfiguration.assign(std::istreambuf_iterator<char>(file), {});
        } else if (arg == "--record" && hasValue) {
            recordFile = argv[++i];
        } else if (arg == "--server-requests" && hasValue) {
            serverRequestDir = argv[++i];
        } else if (arg == "--mode-file" && hasValue) {
            modeFile = argv[++i];
        } else {
            return usage();
        }
    }
    std::unique_ptr<testserver::TestCertificates> certificates;
    if (options.transport == testserver::TestMonitoringServer::Transport::TLS) {
        if (certDir.empty()) {
            return usage();
        }
        ::mkdir(certDir.c_str(), 0700);
        certificates = std::make_unique<testserver::TestCertificates>(certDir);
        options.certificates = certificates.get();
    }
    std::signal(SIGINT, &onSignal);
    std::signal(SIGTERM, &onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, &onModeSignal);
    std::signal(SIGUSR2, &onModeSignal);

    // Each request is written as it is recorded, before its answer goes: a test that reads the
    // file once its client has stopped finds every request that client had answered.
    std::ofstream record;
    std::mutex recordMutex;
    if (!recordFile.empty()) {
        record.open(recordFile, std::ios::app | std::ios::binary);
        options.onRecorded = [&record, &recordMutex](const testserver::RecordedRequest& r) {
            const std::string line = recordLine(r);
            const std::lock_guard<std::mutex> lock(recordMutex);
            // A reader takes only the lines that end in a line feed.
            record << line << std::flush;
        };
    }
    testserver::TestMonitoringServer server(options);
    if (cluster) {
        server.route(testserver::COMMUNICATION_PATH,
                     [runtimeConfiguration,
                      serverRequestDir](const testserver::RecordedRequest& r) {
                         if (r.method != "POST") {
                             return testserver::Reply{};
                         }
                         testserver::Reply reply =
                             testserver::Reply::answersWith(r, [&](int contentType) {
                                 return testserver::clusterAnswerWithRuntimeConfiguration(
                                     contentType, runtimeConfiguration);
                             });
                         if (!serverRequestDir.empty()) {
                             addServerRequests(reply, r, takeServerRequests(serverRequestDir, r));
                         }
                         return reply;
                     });
    }
    if (!portFile.empty()) {
        writeLine(portFile, server.port());
    }
    std::cout << "listening on " << server.url("") << std::endl;
    if (certificates) {
        std::cout << "CA file: " << certificates->caFile() << std::endl;
    }
    std::size_t shown = 0;
    int applied = 0;
    // A last pass after the stop signal shows what arrived since the previous one.
    for (bool stopping = false; !stopping;) {
        stopping = g_stop != 0;
        if (!stopping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (const int mode = g_mode; mode != applied) {
            applied = mode;
            server.setSilent(mode == 1);
            server.setSlow(std::chrono::milliseconds(mode == 2 ? 1000 : 0));
            if (!modeFile.empty()) {
                writeLine(modeFile, mode == 1 ? "silent" : "slow");
            }
        }
        // Only the new ones: copying every request at each pass cost the program a time that
        // grew with the square of a long run's requests, taken from the agents it serves.
        for (const auto& r : server.requestsFrom(shown)) {
            ++shown;
            std::cout << r.protocol << " #" << r.connection << (r.tls ? " tls " : " ") << r.method
                      << " " << r.target << " body=" << r.body.size() << "B";
            if (r.envelopes) {
                std::size_t messages = 0;
                for (const auto& envelope : *r.envelopes) {
                    messages += envelope.messages.size();
                }
                std::cout << " envelopes=" << r.envelopes->size() << " messages=" << messages;
            }
            if (!r.decodeError.empty()) {
                std::cout << " decode-error=\"" << r.decodeError << "\"";
            }
            std::cout << std::endl;
        }
    }
    server.stop();
    return 0;
}
