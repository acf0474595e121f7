#include <virtualization/cloud/CloudDetection.h>

#include <virtualization/AccessToken.h>
#include <virtualization/cloud/ICloudDetectionIO.h>
#include <virtualization/cloud/azure/AzureTransferDetection.h>
#include <virtualization/cloud/azure/DetectAzure.h>
#include <virtualization/cloud/ec2/Ec2Detection.h>
#include <virtualization/cloud/ec2/Ec2TransferDetection.h>
#include <virtualization/cloud/gce/DetectGce.h>
#include <virtualization/cloud/gce/GceTransferDetection.h>
#include <virtualization/detail/DetectionLog.h>
#include <virtualization/paas/google/CloudRun.h>

#include <communication/detail/CurlWrappers.h>
#include <util/AprInitializer.h>
#include <util/BaseException.h>
#include <util/CurlGlobalInitializer.h>
#include <util/DebugLog.h>
#include <util/Log.h>
#include <util/async/ThreadFuture.h>
#include <util/thread/ThreadWithResult.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

namespace virtualization::cloud {

namespace {

using virtualization::detail::debug;

template <typename... Args>
void info(util::Log* log, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, format, std::forward<Args>(args)...);
    }
}

using CloudFuture = std::shared_ptr<util::detail::FutureImpl<CLOUD_DATA>>;

/// Starts one check; a thread that cannot be started counts as a check that found nothing.
template <class Check>
CloudFuture startCheck(util::Log* log, Check check)
{
    try {
        return util::async::startThreadFuture(std::move(check));
    } catch (const std::exception& e) {
        info(log, "get_cloud_data: {}", util::getExceptionMessage(e));
    }
    return nullptr;
}

/// The check's result; one that threw is logged and found nothing.
CLOUD_DATA resultOf(util::Log* log, const CloudFuture& future)
{
    if (future) {
        try {
            return future->get();
        } catch (const std::exception& e) {
            info(log, "get_cloud_data: {}", util::getExceptionMessage(e));
        } catch (...) {
            info(log, "get_cloud_data: {}", "unknown exception");
        }
    }
    return {};
}

} // namespace

CLOUD_DATA get_cloud_data(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                          util::Log* log, AccessToken* token, std::chrono::milliseconds timeout)
{
    const util::CurlGlobalInitializer curl;
    try {
        if (paas::google::cloudrun::isCloudRun()) {
            debug(debugLog, "Cloud detection: detected Google Compute Engine");
            CLOUD_DATA data;
            data.type = CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE;
            data.refresh_metadata(abort, debugLog, token, timeout);
            return data;
        }
        debug(debugLog, "Cloud detection: checking for Azure, EC2, Google Compute Engine");
        // The EC2 check needs a holder to keep its session token in.
        std::optional<AccessToken> ownToken;
        if (token == nullptr) {
            token = &ownToken.emplace();
        }
        // Released in reverse order before returning: each release joins its thread, so the
        // call ends with the slowest check.
        const CloudFuture futures[] = {
            startCheck(log, [&abort, debugLog,
                             timeout] { return azure::detectAzure(abort, debugLog, timeout); }),
            startCheck(log, [&abort, debugLog, token,
                             timeout] { return ec2::detectEc2(abort, debugLog, token, timeout); }),
            startCheck(log, [&abort, debugLog, timeout] {
                return gce::detectGce(abort, debugLog, timeout);
            })};
        for (const CloudFuture& future : futures) {
            CLOUD_DATA data = resultOf(log, future);
            if (data.type != CLOUD_TYPE::UNKNOWN) {
                return data;
            }
        }
    } catch (const std::exception& e) {
        info(log, "get_cloud_data: {}", util::getExceptionMessage(e));
    }
    debug(debugLog, "Cloud detection: not detected");
    return {};
}

CLOUD_DATA& CLOUD_DATA::refresh_metadata(const std::atomic_bool& abort,
                                         const util::DebugLog* debugLog, AccessToken* token,
                                         std::chrono::milliseconds timeout)
{
    try {
        switch (type) {
        case CLOUD_TYPE::AZURE:
            debug(debugLog, "Refresh Azure metadata only");
            azureMetadata = azure::detectAzure(abort, debugLog, timeout).azureMetadata;
            break;
        case CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE:
            debug(debugLog, "Refresh Google Compute Engine metadata only");
            gceMetadata = gce::detectGce(abort, debugLog, timeout).gceMetadata;
            break;
        case CLOUD_TYPE::EC2:
            if (token == nullptr) {
                debug(debugLog, "Failed to refresh EC2 metadata: token nullptr");
                break;
            }
            debug(debugLog, "Refresh EC2 metadata only");
            ec2Metadata = ec2::detectEc2(abort, debugLog, token, timeout).ec2Metadata;
            break;
        default:
            break;
        }
        debug(debugLog, "Cloud type: {}", toString(type));
    } catch (const util::BaseException& e) {
        if (util::DebugLog::isEnabled(debugLog, util::Log::LEVEL_INFO)) {
            util::DebugLog::logFormatted(debugLog, util::Log::LEVEL_INFO,
                                         "refresh_metadata failed, returning old data. Error: {}",
                                         e.getMessage());
        }
    }
    return *this;
}

class CloudDetectionSingleThread::Impl final : public ICloudDetectionIO {
public:
    Impl(util::Log* log, std::chrono::milliseconds connectTimeout,
         std::chrono::milliseconds timeout, bool verbose, std::string_view host)
        : m_share(communication::detail::CurlShare::create()), m_log(log), m_verbose(verbose),
          m_host(host), m_timeoutMs(timeout.count()), m_connectTimeoutMs(connectTimeout.count()),
          m_gce(std::make_unique<gce::GceDetection::Impl>(log, verbose, host, m_timeoutMs,
                                                          m_connectTimeoutMs)),
          m_ec2(std::make_unique<ec2::EC2Detection::Impl>(log, verbose, host, m_timeoutMs,
                                                          m_connectTimeoutMs)),
          m_azure(std::make_unique<azure::AzureDetection::Impl>(log, verbose, host, m_timeoutMs,
                                                                m_connectTimeoutMs))
    {
        m_cloudRunFirst = m_gce->start(this);
        if (!m_cloudRunFirst) {
            startOthers();
        }
        m_multi.setCompletionCallback(
            [this](const std::shared_ptr<communication::detail::CurlEasy>& easy) {
                onTransferComplete(easy);
            });
        m_thread = std::make_unique<util::thread::ThreadWithResult<void>>(
            util::thread::AgentThreadAttributes{log, "sorbanixdetectcloud", 0}, [this] { run(); });
    }

    ~Impl() override
    {
        if (m_thread) {
            m_stop = true;
            m_multi.wakeup();
            try {
                m_thread->thread().join();
            } catch (...) {
                // The body catches what it throws; nothing is left to report.
            }
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void addTransfer(CurlFunction configure, CurlFunction complete) override
    {
        const std::shared_ptr<communication::detail::CurlEasy> easy =
            communication::detail::CurlEasy::create(m_share);
        configure(*easy);
        const auto [entry, inserted] = m_transfers.emplace(easy.get(), std::move(complete));
        try {
            m_multi.add(easy);
        } catch (...) {
            m_transfers.erase(entry);
            throw;
        }
    }

    void report(const CLOUD_DATA& data) override
    {
        if (data.type != CLOUD_TYPE::UNKNOWN) {
            m_result = data;
        } else if (m_cloudRunFirst) {
            // The Cloud Run stage found nothing: the other clouds are tried after all.
            m_cloudRunFirst = false;
            startOthers();
        }
    }

    bool isDone() const
    {
        std::lock_guard lock(m_mutex);
        return m_finished;
    }

    bool waitFor(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
        m_condition.wait_until(lock, deadline, [this] { return m_finished; });
        return m_finished;
    }

    CLOUD_DATA getResult()
    {
        m_thread->thread().join();
        return m_result;
    }

private:
    void startOthers()
    {
        m_ec2->start(this);
        m_azure->start(this);
    }

    void run()
    {
        try {
            while (!m_stop.load() && m_multi.perform(std::chrono::milliseconds(50))) {
            }
        } catch (const std::exception& e) {
            info(m_log, "Exception in sorbanixdetectcloud: {}", util::getExceptionMessage(e));
        } catch (...) {
            info(m_log, "Unknown exception sorbanixdetectcloud");
        }
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_condition.notify_all();
    }

    void onTransferComplete(const std::shared_ptr<communication::detail::CurlEasy>& easy)
    {
        try {
            m_multi.remove(easy);
            const auto entry = m_transfers.find(easy.get());
            if (entry == m_transfers.end()) {
                return;
            }
            // Erased also when the function throws.
            const CurlFunction complete = std::move(entry->second);
            m_transfers.erase(entry);
            complete(*easy);
        } catch (const std::exception& e) {
            info(m_log, "Exception in sorbanixdetectcloud completion callback: {}",
                 util::getExceptionMessage(e));
        } catch (...) {
            info(m_log, "Unknown exception in sorbanixdetectcloud completion callback");
        }
    }

    // Agent threads need APR, the handles libcurl's global state, for as long as they live.
    util::AprInitializer m_apr;
    util::CurlGlobalInitializer m_curl;
    std::shared_ptr<communication::detail::CurlShare> m_share;
    util::Log* m_log;
    bool m_verbose;
    bool m_cloudRunFirst = false;
    std::string m_host;
    std::int64_t m_timeoutMs;
    std::int64_t m_connectTimeoutMs;
    std::unique_ptr<gce::GceDetection::Impl> m_gce;
    std::unique_ptr<ec2::EC2Detection::Impl> m_ec2;
    std::unique_ptr<azure::AzureDetection::Impl> m_azure;
    // Destroyed before the detectors: no transfer outlives the detector it writes into.
    communication::detail::CurlMulti m_multi{communication::detail::CurlMulti::BaseCtorTag()};
    std::map<const communication::detail::CurlEasy*, CurlFunction> m_transfers;
    CLOUD_DATA m_result;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    bool m_finished = false;
    std::atomic_bool m_stop{false};
    std::unique_ptr<util::thread::ThreadWithResult<void>> m_thread;
};

CloudDetectionSingleThread::CloudDetectionSingleThread(util::Log* log,
                                                       std::chrono::milliseconds connectTimeout,
                                                       std::chrono::milliseconds timeout,
                                                       bool verbose, std::string_view host)
    : m_impl(std::make_unique<Impl>(log, connectTimeout, timeout, verbose, host))
{
}

CloudDetectionSingleThread::~CloudDetectionSingleThread() = default;

bool CloudDetectionSingleThread::isDone() const
{
    return m_impl->isDone();
}

bool CloudDetectionSingleThread::waitFor(std::chrono::milliseconds timeout) const
{
    return m_impl->waitFor(timeout);
}

CLOUD_DATA CloudDetectionSingleThread::getResult()
{
    return m_impl->getResult();
}

} // namespace virtualization::cloud
