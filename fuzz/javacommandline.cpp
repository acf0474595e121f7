// The Java command-line parser on arbitrary bytes: the input up to its first zero byte is an
// argument file ("args.txt" in a scratch working directory, also a class-worlds configuration),
// the rest are the arguments after "java", separated by zero bytes.

#include "FuzzSupport.h"

#include <zarudazuzidavazir/pg/JavaCommandLine.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::string& scratchDirectory()
{
    static const std::string path = fuzzsupport::makeScratchDirectory("javacommandline");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    fuzzsupport::writeFile(scratchDirectory() + "/args.txt", input.substr(0, split));
    fuzzsupport::writeFile(scratchDirectory() + "/java", "");

    std::vector<std::string> arguments{"java"};
    for (std::size_t at = split + 1; at <= input.size();) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        arguments.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    PgIdFileAccess access{};
    pg_initFileAccess(&access, "", scratchDirectory().c_str());
    const std::string exe = scratchDirectory() + "/java";
    for (const bool expand : {false, true}) {
        JavaCommandLine* record =
            pg_parseJavaCommandLine(&access, 0, exe.c_str(), argv.data(), true, expand);
        if (record != nullptr) {
            if (record->mainClass == nullptr && record->jarPath == nullptr &&
                record->module == nullptr) {
                std::abort(); // a record names what runs
            }
            std::free(pg_copyJvmOptions(record->jvmOptions));
            (void)pg_getJvmProperty(record->jvmOptions, "classworlds.conf");
        }
        pg_freeJavaCommandLine(record);
    }
    PgOwnedBlock* owned = nullptr;
    (void)pg_readArgFile(&access, "args.txt", &owned);
    while (owned != nullptr) {
        PgOwnedBlock* next = owned->next;
        std::free(owned);
        owned = next;
    }
    return 0;
}
