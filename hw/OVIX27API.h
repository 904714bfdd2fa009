/* Module library interface: drives one OVIX27 module through the crate
 * server. Compiles as C and as C++. */
#ifndef OVIX27API_H
#define OVIX27API_H

#include <stdint.h>

#if defined(OVIX27API_BUILD)
#define OVIX27API_EXPORT __attribute__((visibility("default")))
#else
#define OVIX27API_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define OVIX27_MAX_LCHANNELS 128
#define OVIX27_FEATURE_THERM 2u

/* Built by OVIX27_CreateLChannel; callers store it as it comes. */
typedef struct LogicalChannel {
    uint8_t Data[3];
} LogicalChannel;

/* One module. OVIX27_Init fills it; the caller writes the configuration
 * fields below before OVIX27_SetADC and reads FrameLength after OVIX27_Start. */
typedef struct ModuleDescriptor {
    uint8_t LibraryHead[340];                          /* offset 0: the library's own */
    int32_t LChCount;                                  /* offset 340: logical channels, 1 to 16 */
    LogicalChannel LChannels[OVIX27_MAX_LCHANNELS];    /* offset 344 */
    uint16_t Interval;                                 /* offset 728 */
    uint8_t Features;                                  /* offset 730: OVIX27_FEATURE_THERM */
    uint8_t AdcOptions;                                /* offset 731: caller writes 0 */
    uint8_t SyncMode;                                  /* offset 732: 1, 2 or 4 */
    uint8_t LibraryMid[3];                             /* offset 733: the library's own */
    int32_t FreqDivider;                               /* offset 736: 2 to 8000 */
    int32_t FrameLength;                               /* offset 740: 32-bit words per frame */
    uint8_t LibraryTail[88];                           /* offset 744: the library's own */
} ModuleDescriptor;

OVIX27API_EXPORT int32_t OVIX27_Init(ModuleDescriptor *module);
OVIX27API_EXPORT int32_t OVIX27_Open(ModuleDescriptor *module, uint32_t server_address,
                                     uint16_t port, const char *crate_serial, int32_t slot);
OVIX27API_EXPORT int32_t OVIX27_GetConfig(ModuleDescriptor *module);
OVIX27API_EXPORT LogicalChannel OVIX27_CreateLChannel(int32_t mode, int32_t channel, int32_t range);
OVIX27API_EXPORT int32_t OVIX27_SetADC(ModuleDescriptor *module);
OVIX27API_EXPORT int32_t OVIX27_Calibrate(ModuleDescriptor *module);
OVIX27API_EXPORT int32_t OVIX27_Start(ModuleDescriptor *module);
/* Returns the words received (at most count), 0 for none within timeout_ms,
 * or a negative error code. */
OVIX27API_EXPORT int32_t OVIX27_Recv(ModuleDescriptor *module, uint32_t *data, uint32_t *aux,
                                     uint32_t count, uint32_t timeout_ms);
OVIX27API_EXPORT int32_t OVIX27_ProcessData(ModuleDescriptor *module, const uint32_t *src,
                                            double *dest, int32_t *count,
                                            int32_t calibration_mode, int32_t flag);
OVIX27API_EXPORT int32_t OVIX27_ProcessDataTherm(ModuleDescriptor *module, const uint32_t *src,
                                                 double *dest, double *therm, int32_t *count,
                                                 int32_t *therm_count, int32_t calibration_mode,
                                                 int32_t flag);
OVIX27API_EXPORT int32_t OVIX27_Stop(ModuleDescriptor *module);
OVIX27API_EXPORT int32_t OVIX27_Close(ModuleDescriptor *module);
/* Text for a code of either library; never freed by the caller. */
OVIX27API_EXPORT const char *OVIX27_GetErrorString(int32_t code);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(LogicalChannel) == 3 && alignof(LogicalChannel) == 1, "LogicalChannel is 3 bytes");
static_assert(std::is_trivially_copyable<LogicalChannel>::value, "LogicalChannel is plain");
static_assert(sizeof(ModuleDescriptor) == 832, "ModuleDescriptor is 832 bytes");
static_assert(offsetof(ModuleDescriptor, LChCount) == 340, "LChCount at 340");
static_assert(offsetof(ModuleDescriptor, LChannels) == 344, "LChannels at 344");
static_assert(offsetof(ModuleDescriptor, Interval) == 728, "Interval at 728");
static_assert(offsetof(ModuleDescriptor, Features) == 730, "Features at 730");
static_assert(offsetof(ModuleDescriptor, AdcOptions) == 731, "AdcOptions at 731");
static_assert(offsetof(ModuleDescriptor, SyncMode) == 732, "SyncMode at 732");
static_assert(offsetof(ModuleDescriptor, FreqDivider) == 736, "FreqDivider at 736");
static_assert(offsetof(ModuleDescriptor, FrameLength) == 740, "FrameLength at 740");
static_assert(std::is_trivially_copyable<ModuleDescriptor>::value, "plain record");
#else
_Static_assert(sizeof(ModuleDescriptor) == 832, "ModuleDescriptor is 832 bytes");
_Static_assert(sizeof(LogicalChannel) == 3, "LogicalChannel is 3 bytes");
#endif

#endif
