#include <util/http/ConnectionGuard.h>

#include <atomic>

namespace util::http {

namespace {

std::atomic<ConnectionGuard*> g_guard{nullptr};

} // namespace

void setConnectionGuard(ConnectionGuard* guard) noexcept
{
    g_guard.store(guard);
}

ConnectionGuard* getConnectionGuard() noexcept
{
    return g_guard.load();
}

} // namespace util::http
