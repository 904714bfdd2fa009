// A scriptable stand-in for both libraries, linked by the window and worker
// tests in place of the real ones. Every call is recorded with its
// arguments; every status is scripted per call (0 when nothing is scripted).
// Thread-safe: the worker calls it from its own thread.
#pragma once

#include "OVIX27_Codes.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ovixdouble {

struct Call {
    std::string op;                // e.g. "OVIX27_Open"
    std::vector<int64_t> args;     // the integer arguments, in order (pointers left out)
    std::string text;              // OVIX27_Open: the crate serial; crate ops: the record's serial
    std::vector<uint8_t> record;   // the record as the call found it: the 832-byte descriptor
                                   // (module ops) or the 36-byte connection (crate ops)
    std::thread::id thread;
};

// One receive: its result (words, 0 or an error code), how long it takes
// first, and whether it waits for ReleaseGate() (at most gateLimit).
struct Receive {
    int32_t result = 0;
    int delayMs = 0;
    bool gate = false;
};

// One processing call: its status and what it writes. values[i] goes to output
// element i, with the size of values as the count written; therm, when given,
// to the thermometer array, with its size as the thermometer count.
struct Processing {
    int32_t status = 0;
    std::vector<double> values;
    std::vector<double> therm;
    // Writes the values but leaves the count argument as it found it, as a
    // build may that takes the count as input only.
    bool keepCount = false;
    // Writes this count instead of the size of values (when not negative).
    int32_t countWritten = -1;
};

void Reset();

// Statuses of the next calls of op, in order; then the op's default.
void Script(const std::string &op, std::vector<int32_t> results);
void SetDefault(const std::string &op, int32_t result);

void SetCrates(const ovix::CrateList &list);
void SetModules(const ovix::ModuleTypeTable &types);
// Written into the descriptor by a successful OVIX27_Start.
void SetFrameLength(int32_t words);

// Receives in order; once they are used up, the default receive, which
// returns 0 after 5 ms so that a worker left running does not spin.
void ScriptReceives(std::vector<Receive> receives);
void SetDefaultReceive(Receive receive);
void ReleaseGate();

void ScriptProcessing(std::vector<Processing> calls);

// Text that OVIX27_GetErrorString gives for a code: "error <code>" unless set.
void SetErrorText(int32_t code, const std::string &text);
// OVIX27_GetErrorString gives a null pointer for code (until Reset).
void SetNullErrorText(int32_t code);
std::string ErrorText(int32_t code);

std::vector<Call> Calls();
std::vector<Call> Calls(const std::string &op);
std::vector<std::string> Ops();  // the names of all calls, in order
int Count(const std::string &op);
// Waits until op has been called at least n times; false after timeout.
// Blocks the calling thread: never call it on the window thread while a
// worker runs, since the worker waits there for its display calls.
bool WaitForCalls(const std::string &op, int n,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace ovixdouble
