#pragma once

// Start-up of the agent's cryptography in FIPS mode.
//
// When the library is loaded, a static initialiser loads "fipsmodule.cnf", the FIPS provider
// and the base provider from the library's own directory into a library context of the
// agent's own, and makes FIPS-approved implementations its default. The host application
// shares OpenSSL's default context with us (an interpreter's ssl and hashlib modules use it),
// so that one is never changed: the agent's TLS and signature checks must pass
// getLibraryContext() to OpenSSL. A file "zq_fips_disabled.flag" next to the library turns
// FIPS mode off; the agent then uses the default context like the application does.
//
// Nothing here fails loudly: problems become lines in a message buffer that the agent shows in
// its start-up log (readInitMessage), or that are printed to standard output at once when
// ZQ_DUMP_OPENSSL_INIT_MESSAGES is set.

#include <openssl/types.h>

#include <string>

namespace util::openssl {

/// Runs once when the library is loaded; later calls do nothing.
void initializeCryptoProviders();

/// Runs when the library is unloaded or the process ends: unloads both providers and frees
/// the agent's library context. OpenSSL itself is left to clean up after the application.
void finalizeCryptoProviders();

/// False when the marker file lies in the library's directory.
bool isFipsModeEnabled();

/// True in FIPS mode once the FIPS provider is loaded into the agent's context.
bool isFipsProviderAvailable();

/// The library context that the agent's own cryptography uses: the private FIPS context, or
/// null (OpenSSL's default context) when FIPS mode is off or the context could not be made.
OSSL_LIB_CTX* getLibraryContext();

/// The next line of the start-up messages, at most size - 1 bytes with its line break; false
/// once all are read (the buffer is freed then).
bool readInitMessage(char* buffer, int size);

/// The same for the FIPS provider's self-test results: "description : (type) : Pass".
bool readSelfTestMessage(char* buffer, int size);

/// A text parameter of the loaded FIPS provider ("name", "version", "buildinfo"), or a text in
/// parentheses that tells why there is none.
std::string getFipsProviderParameter(const char* name);

namespace detail {

/// The number of a FIPS provider module file ".../fipsN.so" (0 for ".../fips.so"), or -1
/// when the path names no such module. Only the first "/fips" of the path counts.
int fipsModuleNumber(const char* path);

/// A text parameter of the named provider of the context, read through a reference of its own.
std::string providerParameter(OSSL_LIB_CTX* context, const char* providerName,
                              const char* parameterName);

/// The self-test callback: writes each test's description, type and result to the memory BIO
/// given as argument. 0 when a parameter is missing or not a text.
int writeSelfTestEvent(const OSSL_PARAM params[], void* bio);

} // namespace detail

} // namespace util::openssl
