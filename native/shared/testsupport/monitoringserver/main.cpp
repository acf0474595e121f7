// zq_test_monitoring_server: the test monitoring server as a program of its own, for starting
// by hand or as a child process that a test kills. It prints "listening on <url>" once the
// port is bound, one line per request, and runs until SIGINT or SIGTERM.

#include "TestCertificates.h"
#include "TestMonitoringServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

int usage()
{
    std::cerr << "usage: zq_test_monitoring_server [--tls --cert-dir DIR [--http1-only] "
                 "[--fallback-certificate]] [--port N] [--port-file FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    testserver::TestMonitoringServer::Options options;
    std::string certDir;
    std::string portFile;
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

    testserver::TestMonitoringServer server(options);
    if (!portFile.empty()) {
        std::ofstream(portFile) << server.port() << "\n";
    }
    std::cout << "listening on " << server.url("") << std::endl;
    if (certificates) {
        std::cout << "CA file: " << certificates->caFile() << std::endl;
    }
    std::size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto requests = server.requests();
        for (; shown < requests.size(); ++shown) {
            const auto& r = requests[shown];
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
