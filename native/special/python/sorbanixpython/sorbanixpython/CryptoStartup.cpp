// The utility library loads the agent's cryptographic providers from a static initialiser.
// The linker leaves out an object of a static library that nothing refers to, and its
// initialiser with it; this reference keeps the start-up in the shared library.
#include <util/openssl/CryptoProviders.h>

namespace {

[[gnu::used]] void (*const g_cryptoProvidersStartup)() = &util::openssl::initializeCryptoProviders;

} // namespace
