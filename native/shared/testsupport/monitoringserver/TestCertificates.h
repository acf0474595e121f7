#pragma once

// Certificates for TLS tests, made when the object is built and written into a directory:
// nothing of them is kept in the source tree. Three certificate authorities:
//   ca.pem           the test CA, which signs server.pem (127.0.0.1 and localhost)
//   fallback-ca.pem  a second CA, which signs fallback-server.pem (the same names)
//   foreign-ca.pem   a CA that signs nothing the server shows
// with the servers' keys beside them (server.key, fallback-server.key; mode 0600).

#include <string>

namespace testserver {

class TestCertificates {
public:
    /// A certificate and its key, as PEM texts.
    struct Identity {
        std::string certificatePem;
        std::string keyPem;
    };

    /// Makes the keys and certificates and writes them into the directory, which must exist
    /// (files of these names there are replaced). Throws std::runtime_error on any failure.
    explicit TestCertificates(std::string directory);

    const std::string& directory() const { return m_directory; }
    std::string path(const char* file) const { return m_directory + "/" + file; }

    std::string caFile() const { return path("ca.pem"); }
    std::string fallbackCaFile() const { return path("fallback-ca.pem"); }
    std::string foreignCaFile() const { return path("foreign-ca.pem"); }

    const std::string& caPem() const { return m_ca.certificatePem; }
    const std::string& fallbackCaPem() const { return m_fallbackCa.certificatePem; }
    const std::string& foreignCaPem() const { return m_foreignCa.certificatePem; }

    /// The server's certificate signed by the test CA, or by the fallback CA.
    const Identity& server() const { return m_server; }
    const Identity& fallbackServer() const { return m_fallbackServer; }

private:
    std::string m_directory;
    Identity m_ca;
    Identity m_fallbackCa;
    Identity m_foreignCa;
    Identity m_server;
    Identity m_fallbackServer;
};

} // namespace testserver
