// The declarative grouping configuration on arbitrary bytes: a configuration that parses is
// matched against a small process, so that whatever the parser accepts is also walked by the
// matching and the id texts.

#include <zarudazuzidavazir/pg/DeclarativeGrouping.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

char* readProperty(void*, const char* name)
{
    return std::strcmp(name, "app.name") == 0 ? strdup("shop-42") : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    DpgConfig* config = dpg_parseConfig(data, size);
    if (config == nullptr) {
        return 0;
    }
    char exePath[] = "/opt/app/bin/python3";
    char argument0[] = "python3";
    char argument1[] = "/srv/app/worker.py";
    char* arguments[] = {argument0, argument1, nullptr};
    char variable0[] = "HOME=/root";
    char variable1[] = "ZQ_CLUSTER_ID=c1";
    char* environment[] = {variable0, variable1, nullptr};
    PgIdInput input{};
    input.exePath = exePath;
    input.commandLine = arguments;
    input.environment = environment;
    ProcessGroupIdResult result{};
    result.processGroupType = 30;
    PgIdContext ctx{};
    ctx.input = &input;
    ctx.result = &result;
    ctx.propertyReader = readProperty;
    DpgMatch match = dpg_findMatch(config, &ctx);
    if (dpg_isMatched(&match) && std::strlen(match.groupIdText) == 0) {
        std::abort(); // a match always has a group id text
    }
    dpg_freeMatch(&match);
    dpg_freeConfig(config);
    return 0;
}
