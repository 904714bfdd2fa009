/*
 * Stands in for the crate and module libraries by recording calls and answering them from scripts.
 * Tests fill one shared State through the ovixdouble functions; the extern "C" entry points
 * snapshot their arguments, log them through Record and take their status from there, except that
 * receives and scripted processing calls carry their own results. One mutex guards the State, and
 * one condition variable reports new calls and gate releases. The State lasts for the whole
 * process, so a test should call Reset before it scripts anything.
 */
#include "OvixDouble.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace ovixdouble {
namespace {

using namespace std::chrono_literals;
// A gated receive that is not released goes on after this long, so a forgotten ReleaseGate delays
// a test instead of hanging it.
constexpr auto kGateLimit = 10s;

struct State {
    std::mutex mutex;
    // Shared by WaitForCalls and gated receives; both wait with a predicate, so a wake-up meant
    // for the other does no harm.
    std::condition_variable changed;
    std::vector<Call> calls;
    std::map<std::string, std::deque<int32_t>> scripts;
    std::map<std::string, int32_t> defaults;
    ovix::CrateList crates{};
    ovix::ModuleTypeTable modules{};
    int32_t frameLength = 10;
    std::deque<Receive> receives;
    Receive defaultReceive{0, 5, false};
    bool gateOpen = false;
    std::deque<Processing> processing;
    std::map<int32_t, std::string> errorTexts;
    std::map<int32_t, std::string> errorStore;  // texts handed out stay alive
    std::set<int32_t> nullTexts;
};

State &state()
{
    static State s;
    return s;
}

template <typename Record>
std::vector<uint8_t> Bytes(const Record *record)
{
    if (!record)
        return {};
    const auto *p = reinterpret_cast<const uint8_t *>(record);
    // A copy, so a test sees the record as it was at the call even after the caller has changed or
    // freed it.
    return std::vector<uint8_t>(p, p + sizeof(Record));
}

// Records the call and takes its scripted status; the caller holds no lock.
int32_t Record(Call call)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    call.thread = std::this_thread::get_id();
    int32_t result = 0;
    auto &queue = s.scripts[call.op];
    // Scripted statuses go first, then the default, then 0: with Script(op, {5, 0}) and
    // SetDefault(op, -1) the calls return 5, 0, -1, -1 and so on.
    if (!queue.empty()) {
        result = queue.front();
        queue.pop_front();
    } else if (auto it = s.defaults.find(call.op); it != s.defaults.end()) {
        result = it->second;
    }
    s.calls.push_back(std::move(call));
    s.changed.notify_all();
    return result;
}

int32_t CrateCall(const char *op, CrateConnection *conn)
{
    // The length is bounded because the serial may have no zero byte, as after the 0xA5 fill in
    // OVIX_Init.
    Call call{op, {}, conn ? std::string(conn->Serial, strnlen(conn->Serial, sizeof conn->Serial)) : std::string(),
              Bytes(conn), {}};
    return Record(std::move(call));
}

int32_t ModuleCall(const char *op, ModuleDescriptor *module, std::vector<int64_t> args = {})
{
    return Record(Call{op, std::move(args), {}, Bytes(module), {}});
}

}  // namespace

void Reset()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.scripts.clear();
    s.defaults.clear();
    s.crates.fill(' ');
    s.modules.fill(0);
    s.frameLength = 10;
    s.receives.clear();
    s.defaultReceive = Receive{0, 5, false};
    s.gateOpen = false;
    s.processing.clear();
    s.errorTexts.clear();
    // errorStore is left alone, so pointers returned by OVIX27_GetErrorString in an earlier test
    // still point to live strings.
    s.nullTexts.clear();
}

void Script(const std::string &op, std::vector<int32_t> results)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto &queue = state().scripts[op];
    queue.insert(queue.end(), results.begin(), results.end());
}

void SetDefault(const std::string &op, int32_t result)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().defaults[op] = result;
}

void SetCrates(const ovix::CrateList &list)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().crates = list;
}

void SetModules(const ovix::ModuleTypeTable &types)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().modules = types;
}

void SetFrameLength(int32_t words)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().frameLength = words;
}

void ScriptReceives(std::vector<Receive> receives)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().receives.insert(state().receives.end(), receives.begin(), receives.end());
}

void SetDefaultReceive(Receive receive)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().defaultReceive = receive;
}

void ReleaseGate()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // The flag stays set until a gated receive consumes it, so a release that comes before the
    // receive is not lost.
    state().gateOpen = true;
    state().changed.notify_all();
}

void ScriptProcessing(std::vector<Processing> calls)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().processing.insert(state().processing.end(), calls.begin(), calls.end());
}

void SetErrorText(int32_t code, const std::string &text)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().errorTexts[code] = text;
}

void SetNullErrorText(int32_t code)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().nullTexts.insert(code);
}

std::string ErrorText(int32_t code)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().errorTexts.find(code);
    return it != state().errorTexts.end() ? it->second : "error " + std::to_string(code);
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Returned as a copy made under the lock, so callers can walk it while the worker goes on
    // recording.
    return state().calls;
}

std::vector<Call> Calls(const std::string &op)
{
    std::vector<Call> result;
    for (auto &call : Calls())
        if (call.op == op)
            result.push_back(call);
    return result;
}

std::vector<std::string> Ops()
{
    std::vector<std::string> result;
    for (auto &call : Calls())
        result.push_back(call.op);
    return result;
}

int Count(const std::string &op) { return static_cast<int>(Calls(op).size()); }

bool WaitForCalls(const std::string &op, int n, std::chrono::milliseconds timeout)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Waiting gives up the mutex, so Record can add calls meanwhile. The whole log is counted,
    // including calls made before the wait: with two recorded and n = 3, one more ends it.
    return s.changed.wait_for(lock, timeout, [&] {
        int seen = 0;
        for (auto &call : s.calls)
            seen += call.op == op;
        return seen >= n;
    });
}

}  // namespace ovixdouble

using namespace ovixdouble;

extern "C" {

int32_t OVIX_Init(CrateConnection *conn)
{
    if (conn)
        std::memset(conn, 0xA5, sizeof *conn);  // defaults the window must not rely on
    return CrateCall("OVIX_Init", conn);
}

int32_t OVIX_Open(CrateConnection *conn) { return CrateCall("OVIX_Open", conn); }

int32_t OVIX_GetCrates(CrateConnection *conn, uint8_t *crates)
{
    int32_t result = CrateCall("OVIX_GetCrates", conn);
    if (result == 0 && crates) {
        // Locked after CrateCall has returned: Record locks the same non-recursive mutex, and
        // holding it across that call would deadlock. A refused call leaves the caller's array as
        // it was.
        std::lock_guard<std::mutex> lock(state().mutex);
        std::memcpy(crates, state().crates.data(), state().crates.size());
    }
    return result;
}

int32_t OVIX_GetCrateModules(CrateConnection *conn, uint16_t *types)
{
    int32_t result = CrateCall("OVIX_GetCrateModules", conn);
    if (result == 0 && types) {
        std::lock_guard<std::mutex> lock(state().mutex);
        std::memcpy(types, state().modules.data(), sizeof(uint16_t) * state().modules.size());
    }
    return result;
}

int32_t OVIX_Close(CrateConnection *conn) { return CrateCall("OVIX_Close", conn); }

int32_t OVIX27_Init(ModuleDescriptor *module)
{
    if (module)
        std::memset(module, 0xA5, sizeof *module);
    return ModuleCall("OVIX27_Init", module);
}

int32_t OVIX27_Open(ModuleDescriptor *module, uint32_t server_address, uint16_t port,
                    const char *crate_serial, int32_t slot)
{
    Call call{"OVIX27_Open", {server_address, port, slot}, crate_serial ? crate_serial : "(null)",
              Bytes(module), {}};
    return Record(std::move(call));
}

int32_t OVIX27_GetConfig(ModuleDescriptor *module) { return ModuleCall("OVIX27_GetConfig", module); }

LogicalChannel OVIX27_CreateLChannel(int32_t mode, int32_t channel, int32_t range)
{
    Record(Call{"OVIX27_CreateLChannel", {mode, channel, range}, {}, {}, {}});
    // Each argument is cut to one byte, in this order. A status scripted for this op is used up by
    // Record but has no effect here.
    return LogicalChannel{{static_cast<uint8_t>(mode), static_cast<uint8_t>(channel),
                           static_cast<uint8_t>(range)}};
}

int32_t OVIX27_SetADC(ModuleDescriptor *module) { return ModuleCall("OVIX27_SetADC", module); }

int32_t OVIX27_Calibrate(ModuleDescriptor *module) { return ModuleCall("OVIX27_Calibrate", module); }

int32_t OVIX27_Start(ModuleDescriptor *module)
{
    int32_t result = ModuleCall("OVIX27_Start", module);
    if (result == 0 && module) {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Written after the call was recorded, so the log entry for Start shows the old length and
        // entries of later calls show the new one.
        module->FrameLength = state().frameLength;
    }
    return result;
}

int32_t OVIX27_Recv(ModuleDescriptor *module, uint32_t *data, uint32_t *aux, uint32_t count,
                    uint32_t timeout_ms)
{
    Receive receive;
    State &s = state();
    {
        // The lock ends with this block: ModuleCall locks again, and the sleep below must not keep
        // other threads out.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.receives.empty()) {
            receive = s.receives.front();
            s.receives.pop_front();
        } else {
            receive = s.defaultReceive;
        }
    }
    // Logged before the delay and the gate, so WaitForCalls can return while this receive is still
    // in progress. The status from ModuleCall is dropped; the result comes from the Receive.
    ModuleCall("OVIX27_Recv", module, {count, timeout_ms});
    if (receive.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(receive.delayMs));
    if (receive.gate) {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait_for(lock, kGateLimit, [&] { return s.gateOpen; });
        // One release thus lets one gated receive through; the next one waits for its own.
        s.gateOpen = false;
    }
    // The words are a ramp 0, 1, 2 and so on. An error code or 0 writes nothing, and count caps
    // the writes: a result of 12 with count 10 fills 10 words but still returns 12.
    for (int32_t i = 0; i < receive.result && static_cast<uint32_t>(i) < count; ++i) {
        data[i] = static_cast<uint32_t>(i);
        aux[i] = 0;
    }
    return receive.result;
}

static int32_t Process(const char *op, ModuleDescriptor *module, double *dest, double *therm,
                       int32_t *count, int32_t *therm_count, int32_t calibration_mode, int32_t flag)
{
    // The count is logged as passed in, before it is overwritten, with -1 for a null pointer. This
    // status matters when no Processing is scripted; a scripted one brings its own.
    int32_t result = ModuleCall(op, module, {count ? *count : -1, calibration_mode, flag});
    Processing processing;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (!state().processing.empty()) {
            processing = state().processing.front();
            state().processing.pop_front();
            scripted = true;
        } else {
            processing.status = result;
        }
    }
    for (std::size_t i = 0; i < processing.values.size(); ++i)
        dest[i] = processing.values[i];
    // Three values give a count of 3, or of 5 if countWritten is 5. Without a script the count
    // stays as the caller set it.
    if (scripted && count && !processing.keepCount)
        *count = processing.countWritten >= 0 ? processing.countWritten
                                               : static_cast<int32_t>(processing.values.size());
    // Skipped for OVIX27_ProcessData, which passes null here; without a script the thermometer
    // count becomes 0.
    if (therm && therm_count) {
        for (std::size_t i = 0; i < processing.therm.size(); ++i)
            therm[i] = processing.therm[i];
        *therm_count = static_cast<int32_t>(processing.therm.size());
    }
    return processing.status;
}

int32_t OVIX27_ProcessData(ModuleDescriptor *module, const uint32_t *, double *dest, int32_t *count,
                           int32_t calibration_mode, int32_t flag)
{
    return Process("OVIX27_ProcessData", module, dest, nullptr, count, nullptr, calibration_mode, flag);
}

int32_t OVIX27_ProcessDataTherm(ModuleDescriptor *module, const uint32_t *, double *dest, double *therm,
                                int32_t *count, int32_t *therm_count, int32_t calibration_mode,
                                int32_t flag)
{
    return Process("OVIX27_ProcessDataTherm", module, dest, therm, count, therm_count, calibration_mode,
                   flag);
}

int32_t OVIX27_Stop(ModuleDescriptor *module) { return ModuleCall("OVIX27_Stop", module); }

int32_t OVIX27_Close(ModuleDescriptor *module) { return ModuleCall("OVIX27_Close", module); }

const char *OVIX27_GetErrorString(int32_t code)
{
    std::string text = ErrorText(code);
    Record(Call{"OVIX27_GetErrorString", {code}, {}, {}, {}});
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().nullTexts.count(code))
        return nullptr;
    auto &stored = state().errorStore[code];
    if (stored != text)
        stored = text;  // a text once handed out is not freed before Reset changes it
    return stored.c_str();
}

}  // extern "C"
