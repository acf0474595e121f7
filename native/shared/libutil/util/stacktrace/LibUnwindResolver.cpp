#include <util/stacktrace/LibUnwindResolver.h>

#include <util/Demangle.h>

#include <dlfcn.h>

#include <stdexcept>

namespace util::stacktrace {

namespace {

constexpr std::size_t kProcedureNameSize = 1024;

// The procedure that contains the address, as libunwind's unwind tables and symbols know it.
void resolveProcedure(std::uint64_t address, StackFrame& frame)
{
    unw_context_t context;
    if (unw_getcontext(&context) != 0) {
        throw std::runtime_error("symbol unw_getcontext failed");
    }
    unw_cursor_t cursor;
    if (unw_init_local(&cursor, &context) != 0) {
        throw std::runtime_error("unw_init_local failed");
    }
    if (unw_set_reg(&cursor, UNW_REG_IP, static_cast<unw_word_t>(address)) != 0) {
        throw std::runtime_error("unw_set_reg failed");
    }
    unw_proc_info_t procedure{};
    if (unw_get_proc_info(&cursor, &procedure) != 0) {
        throw std::runtime_error("unw_get_proc_info failed");
    }
    char name[kProcedureNameSize] = {};
    unw_word_t offset = 0;
    if (unw_get_proc_name(&cursor, name, sizeof name, &offset) != 0) {
        throw std::runtime_error("unw_get_proc_name failed");
    }
    if (procedure.start_ip + offset == address) {
        frame.function = util::demangle(name);
        frame.functionStart = procedure.start_ip;
    }
}

} // namespace

StackFrame LibUnwindResolver::resolve(std::uint64_t address, bool demangle)
{
    StackFrame frame;
    frame.address = address;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(address), &info) == 0) {
        frame.module = "unknown";
        return frame;
    }
    frame.module = info.dli_fname != nullptr ? info.dli_fname : "";
    frame.moduleBase = reinterpret_cast<std::uint64_t>(info.dli_fbase);
    if (demangle) {
        try {
            resolveProcedure(address, frame);
        } catch (const std::exception&) {
            // The loader's answer below has to do.
        }
    }
    if (frame.functionStart == 0 && info.dli_saddr != nullptr) {
        const char* symbol = info.dli_sname != nullptr ? info.dli_sname : "";
        frame.function = demangle ? util::demangle(symbol) : std::string(symbol);
        frame.functionStart = reinterpret_cast<std::uint64_t>(info.dli_saddr);
    }
    return frame;
}

} // namespace util::stacktrace
