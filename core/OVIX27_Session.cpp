/*
 * Lists crates, finds the modules in them and takes one module from closed to configured. The name
 * of a library call is kept beside its status, and later steps run only while the status is 0, so
 * the pair returned names the call that stopped the sequence. The two crate reads each open and
 * close a connection of their own, and Discover chains them. OpenAndConfigure leaves the module
 * open when it succeeds.
 */
#include "OVIX27_Session.h"

#include "OVIX27_Codes.h"
#include "OVIX27_Text.h"

#include <algorithm>

namespace ovix {

namespace {

// Builds the result for success too: with status 0 the name is dropped, so callers can pass the
// last call made without checking.
SessionResult Failed(const char *call, int32_t status, bool opened = false)
{
    SessionResult result;
    result.call = status != 0 ? call : "";
    result.status = status;
    result.opened = opened;
    return result;
}

}  // namespace

SessionResult ReadCrates(std::vector<std::string> *serials)
{
    CrateConnection connection{};
    OVIX_Init(&connection);
    connection.Options = 0;
    CrateList list{};
    const char *call = "OVIX_Open";
    int32_t status = OVIX_Open(&connection);
    if (status == 0) {
        call = "OVIX_GetCrates";
        status = OVIX_GetCrates(&connection, list.data());
    }
    if (status == 0) {
        for (int i = 0; i < OVIX_CRATE_COUNT; ++i)
            if (const auto serial = ReadCrateEntry(list, i))
                serials->push_back(*serial);
    }
    // Reached on failure as well, even of OVIX_Open. The status was taken before, so closing
    // cannot change what is reported.
    OVIX_Close(&connection);
    return Failed(call, status);
}

SessionResult ReadOvixSlots(std::string_view crate, std::vector<int> *found)
{
    CrateConnection connection{};
    OVIX_Init(&connection);
    connection.Options = 0;
    WriteCrateSerial(connection, crate);
    ModuleTypeTable types{};
    const char *call = "OVIX_Open";
    int32_t status = OVIX_Open(&connection);
    if (status == 0) {
        call = "OVIX_GetCrateModules";
        status = OVIX_GetCrateModules(&connection, types.data());
    }
    if (status == 0) {
        // The table counts from 0 and slots from 1: a match at index 0 is slot 1.
        for (int i = 0; i < OVIX_SLOT_COUNT; ++i)
            if (types[std::size_t(i)] == kOvix27ModuleCode)
                found->push_back(i + 1);
    }
    OVIX_Close(&connection);
    return Failed(call, status);
}

SessionResult Discover(std::vector<CrateSlots> *crates, std::string_view only)
{
    std::vector<std::string> serials;
    SessionResult result = ReadCrates(&serials);
    if (!result.Ok())
        return result;
    for (const std::string &serial : serials) {
        if (!only.empty() && serial != only)
            continue;
        CrateSlots crate{serial, {}};
        result = ReadOvixSlots(serial, &crate.modules);
        if (!result.Ok())
            return result;
        crates->push_back(std::move(crate));
    }
    // Still the success of the crate list when no serial matched, so an unknown crate gives Ok()
    // and adds nothing. After a failure, the crates already added stay in *crates.
    return result;
}

SessionResult OpenAndConfigure(ModuleDescriptor *module, const RunSettings &settings, OpenOptions options)
{
    if (options.initialise)
        OVIX27_Init(module);
    char serial[OVIX_SERIAL_SIZE] = {};
    // One byte less than the array is copied, so the zero fill always leaves a terminator.
    std::copy_n(settings.crate.data(), std::min(settings.crate.size(), std::size_t{OVIX_SERIAL_SIZE - 1}), serial);
    int32_t status = OVIX27_Open(module, kServerAddress, kServerPort, serial, settings.slot);
    if (status != 0)
        return Failed("OVIX27_Open", status);
    const char *call = "OVIX27_GetConfig";
    status = OVIX27_GetConfig(module);
    if (status == 0) {
        const int32_t count = settings.channelCount;
        module->LChCount = count;
        for (int32_t i = 0; i < count && i < OVIX27_MAX_LCHANNELS && i < kMaxRunChannels; ++i) {
            const ChannelSetting &c = settings.channels[std::size_t(i)];
            module->LChannels[i] = options.buildChannel ? options.buildChannel(i)
                                                        : OVIX27_CreateLChannel(c.modeCode, c.input, c.rangeCode);
        }
        // Set between OVIX27_GetConfig and OVIX27_SetADC: descriptor fields not assigned here are
        // sent as they stand after the first call.
        module->Interval = static_cast<uint16_t>(settings.interval);
        module->Features = ThermFeatures(settings.thermometer);
        module->AdcOptions = 0;
        module->FreqDivider = settings.divider;
        module->SyncMode = static_cast<uint8_t>(settings.syncCode);
        call = "OVIX27_SetADC";
        status = OVIX27_SetADC(module);
    }
    if (status != 0 && options.closeOnFailure)
        OVIX27_Close(module);
    // The flag says only that OVIX27_Open succeeded; it is true even when the module was closed
    // again just above.
    return Failed(call, status, true);
}

std::string SessionFailureText(const SessionResult &result)
{
    return std::string(result.call) + ": " + StatusText(result.status) + " (code " + std::to_string(result.status) +
           ")";
}

}  // namespace ovix
