#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Log.h>

#include <stddef.h>

extern const ips2_format_handler ips2_fmt2_handler;
extern const ips2_format_handler ips2_fmt3_handler;

const ips2_format_handler* ips2_get_format_handler(uint64_t version)
{
    switch (version) {
    case 2:
        return &ips2_fmt2_handler;
    case 3:
        return &ips2_fmt3_handler;
    default:
        IPS2_WARN("unknown inproc store version %lu", (unsigned long)version);
        return NULL;
    }
}
