#include <technology/python/ExportLog.h>

#include <util/Log.h>

#include <boost/interprocess/exceptions.hpp>

#include <exception>

namespace technology::python {

void logCurrentException(util::Log* log, const char* name) noexcept
{
    try {
        if (!util::Log::isLoggable(log, util::Log::LEVEL_SEVERE)) {
            return;
        }
        try {
            throw;
        } catch (const boost::interprocess::interprocess_exception& e) {
            util::Log::logFormatted(log, util::Log::LEVEL_SEVERE,
                                    "Exception (interprocess_exception) in {}: {} ec: {} ne: {}",
                                    name, e.what(), static_cast<unsigned>(e.get_error_code()),
                                    static_cast<int>(e.get_native_error()));
        } catch (const std::exception& e) {
            util::Log::logFormatted(log, util::Log::LEVEL_SEVERE, "Exception in {}: {}", name,
                                    e.what());
        } catch (...) {
            util::Log::logFormatted(log, util::Log::LEVEL_SEVERE,
                                    "Exception of unknown type in {}", name);
        }
    } catch (...) {
        // The report itself failed; the caller still answers with its neutral value.
    }
}

} // namespace technology::python
