// Linked into the shared library only, when its relative relocations are packed (DT_RELR):
// the C library refuses a packed library that does not ask for its GLIBC_ABI_DT_RELR version
// (an older C library would not apply the packed relocations at all). The linker adds that
// request only for a referenced symbol of that version, so the library references the
// version's own (absolute) symbol once.

__asm__(".symver zq_glibc_abi_dt_relr, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");

extern "C" char zq_glibc_abi_dt_relr[];

namespace {

// Kept by the section garbage collection, which would drop an unreferenced object.
[[gnu::used, gnu::retain]] void* const abiDtRelrReference = zq_glibc_abi_dt_relr;

} // namespace
