/* Crate library interface: which crates the crate server knows and what sits
 * in their slots. Compiles as C and as C++. */
#ifndef OVIXAPI_H
#define OVIXAPI_H

#include <stdint.h>

#if defined(OVIXAPI_BUILD)
#define OVIXAPI_EXPORT __attribute__((visibility("default")))
#else
#define OVIXAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define OVIX_CRATE_COUNT 16
#define OVIX_CRATE_ENTRY_SIZE 16
#define OVIX_CRATE_LIST_SIZE (OVIX_CRATE_COUNT * OVIX_CRATE_ENTRY_SIZE)
#define OVIX_SLOT_COUNT 16
#define OVIX_SERIAL_SIZE 16

/* One connection to the crate server. OVIX_Init fills it; the caller writes
 * only Serial (zero-terminated within its 16 bytes) and Options. */
typedef struct CrateConnection {
    uint8_t LibraryHead[6];          /* offset 0: the library's own */
    char Serial[OVIX_SERIAL_SIZE];   /* offset 6: crate serial */
    uint16_t Options;                /* offset 22: meaning is the library's; caller writes 0 */
    uint8_t LibraryTail[12];         /* offset 24: the library's own */
} CrateConnection;

OVIXAPI_EXPORT int32_t OVIX_Init(CrateConnection *conn);
OVIXAPI_EXPORT int32_t OVIX_Open(CrateConnection *conn);
/* crates: 16 entries of 16 bytes. An entry whose first byte is a space names no crate. */
OVIXAPI_EXPORT int32_t OVIX_GetCrates(CrateConnection *conn, uint8_t *crates);
/* types: 16 module-type codes, entry i for slot i + 1 of the crate named in Serial. */
OVIXAPI_EXPORT int32_t OVIX_GetCrateModules(CrateConnection *conn, uint16_t *types);
OVIXAPI_EXPORT int32_t OVIX_Close(CrateConnection *conn);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(CrateConnection) == 36, "CrateConnection is 36 bytes");
static_assert(offsetof(CrateConnection, Serial) == 6, "serial at 6");
static_assert(offsetof(CrateConnection, Options) == 22, "options at 22");
static_assert(std::is_trivially_copyable<CrateConnection>::value, "plain record");
#else
_Static_assert(sizeof(CrateConnection) == 36, "CrateConnection is 36 bytes");
#endif

#endif
