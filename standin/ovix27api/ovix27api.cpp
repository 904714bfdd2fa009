// The module library's exported operations: argument checks, then the
// internal functions of module.cpp.
#include "OVIX27API.h"

#include "codes.h"
#include "module_state.h"

using namespace ovix;

extern "C" {

// A null record is answered here with kModNullArgument, so mod::Init is not reached with one; the
// other exports that take a record keep the same rule.
OVIX27API_EXPORT int32_t OVIX27_Init(ModuleDescriptor *module)
{
    return module ? mod::Init(module) : wire::kModNullArgument;
}

OVIX27API_EXPORT int32_t OVIX27_Open(ModuleDescriptor *module, uint32_t server_address, uint16_t port,
                                     const char *crate_serial, int32_t slot)
{
    // Only the pointers are checked at this level; address, port and slot go on as given, so a bad
    // value has to be caught further in.
    if (!module || !crate_serial)
        return wire::kModNullArgument;
    return mod::Open(module, server_address, port, crate_serial, slot);
}

OVIX27API_EXPORT int32_t OVIX27_GetConfig(ModuleDescriptor *module)
{
    return module ? mod::GetConfig(module) : wire::kModNullArgument;
}

OVIX27API_EXPORT LogicalChannel OVIX27_CreateLChannel(int32_t mode, int32_t channel, int32_t range)
{
    // The result is a LogicalChannel by value, which leaves no room for a status, and no record is
    // needed to build one.
    return mod::CreateLChannel(mode, channel, range);
}

OVIX27API_EXPORT int32_t OVIX27_SetADC(ModuleDescriptor *module)
{
    return module ? mod::SetAdc(module) : wire::kModNullArgument;
}

OVIX27API_EXPORT int32_t OVIX27_Calibrate(ModuleDescriptor *module)
{
    return module ? mod::Calibrate(module) : wire::kModNullArgument;
}

OVIX27API_EXPORT int32_t OVIX27_Start(ModuleDescriptor *module)
{
    return module ? mod::Start(module) : wire::kModNullArgument;
}

OVIX27API_EXPORT int32_t OVIX27_Recv(ModuleDescriptor *module, uint32_t *data, uint32_t *aux, uint32_t count,
                                     uint32_t timeout_ms)
{
    // Both buffers are required, even when count is 0 or the caller has no use for aux.
    if (!module || !data || !aux)
        return wire::kModNullArgument;
    return mod::Recv(module, data, aux, count, timeout_ms);
}

OVIX27API_EXPORT int32_t OVIX27_ProcessData(ModuleDescriptor *module, const uint32_t *src, double *dest,
                                            int32_t *count, int32_t calibration_mode, int32_t flag)
{
    if (!module || !src || !dest || !count)
        return wire::kModNullArgument;
    // The null therm and therm_count mean no temperatures are wanted: Convert tests both before
    // writing through them.
    return mod::Process(module, src, dest, nullptr, count, nullptr, calibration_mode, flag);
}

OVIX27API_EXPORT int32_t OVIX27_ProcessDataTherm(ModuleDescriptor *module, const uint32_t *src, double *dest,
                                                 double *therm, int32_t *count, int32_t *therm_count,
                                                 int32_t calibration_mode, int32_t flag)
{
    // Convert packs the temperatures instead of keeping one place per frame: of three frames where
    // the first and third carry a new reading, therm[0] and therm[1] are filled and therm_count is
    // 2.
    if (!module || !src || !dest || !therm || !count || !therm_count)
        return wire::kModNullArgument;
    return mod::Process(module, src, dest, therm, count, therm_count, calibration_mode, flag);
}

OVIX27API_EXPORT int32_t OVIX27_Stop(ModuleDescriptor *module)
{
    return module ? mod::Stop(module) : wire::kModNullArgument;
}

OVIX27API_EXPORT int32_t OVIX27_Close(ModuleDescriptor *module)
{
    return module ? mod::Close(module) : wire::kModNullArgument;
}

OVIX27API_EXPORT const char *OVIX27_GetErrorString(int32_t code)
{
    // Takes no record, so a text can be asked for even after OVIX27_Init or OVIX27_Open has
    // failed.
    return mod::ErrorString(code);
}

}  // extern "C"
