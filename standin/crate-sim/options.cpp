/*
 * Turns the command line into the Options value that the simulator runs from. ParseOptions starts
 * from the defaults, walks the arguments once from left to right and stores each accepted value in
 * a local copy, which reaches the caller only when the whole line has parsed. The helpers before
 * it convert complete strings and answer just true or false, so the wording of errors stays in
 * ParseOptions. A repeated flag overwrites a single setting, while crates, failing operations and
 * stalled operations accumulate. Operation names become wire request types here, so the server can
 * look up a received message's type directly.
 */
#include "options.h"

#include "wire.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ovix::sim {

namespace {

// Accepts s only if all of it is one number within lo..hi; *out keeps its value on failure. Base 0
// lets strtoll take hexadecimal and octal too: "0x1F" gives 31 and "010" gives 8.
bool ToLong(const std::string &s, long long lo, long long hi, long long *out)
{
    if (s.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Like ToLong for doubles, without a range. strtod also reads "inf" and "nan"; the isfinite test
// turns them away, so the callers' range comparisons never meet a NaN, for which tests such as d <
// 0 are false.
bool ToDouble(const std::string &s, double *out)
{
    if (s.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// Keeps empty pieces: "a::b" gives three parts and an empty string gives one empty part. The
// result therefore has at least one element, and callers may read p[0] without a size check.
std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t next = s.find(sep, at);
        parts.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return parts;
        at = next + 1;
    }
}

// "N=REST" with N an input 1..16.
bool InputAndValue(const std::string &arg, int *input, std::string *rest)
{
    // Only the first '=' separates, so the rest may hold more of them. The input number becomes a
    // zero-based index: "3=dc:1.5" gives *input 2 and *rest "dc:1.5".
    const size_t eq = arg.find('=');
    long long n = 0;
    if (eq == std::string::npos || !ToLong(arg.substr(0, eq), 1, 16, &n))
        return false;
    *input = int(n) - 1;
    *rest = arg.substr(eq + 1);
    return true;
}

// Reads "SERIAL" or "SERIAL:S=T,...". For example "OVX-2:3=ovix27,5=7" fills types[2] with the
// OVIX27 type and types[4] with 7. A slot named twice keeps its last type, type 0 leaves the slot
// empty, and a colon with nothing after it fails because the empty item has no '='.
bool ParseCrate(const std::string &arg, CrateSpec *out)
{
    const size_t colon = arg.find(':');
    CrateSpec c;
    c.serial = arg.substr(0, colon);
    // The server copies the serial into a 16-byte list entry by its own length, so a longer one
    // must not pass. It marks unused entries with a leading space, so a serial may not begin with
    // one.
    if (c.serial.empty() || c.serial.size() > 16 || c.serial[0] == ' ')
        return false;
    if (colon == std::string::npos) {
        *out = c;
        return true;
    }
    for (const std::string &item : Split(arg.substr(colon + 1), ',')) {
        const size_t eq = item.find('=');
        long long slot = 0, type = 0;
        if (eq == std::string::npos || !ToLong(item.substr(0, eq), 1, 16, &slot))
            return false;
        const std::string t = item.substr(eq + 1);
        if (t == "ovix27")
            type = wire::kOvix27Type;
        else if (!ToLong(t, 0, 0xFFFF, &type))
            return false;
        c.types[size_t(slot - 1)] = uint16_t(type);
    }
    *out = c;
    return true;
}

}  // namespace

// ParseOptions takes 0 as a bad name. "data" passes only with allow_data, because the stream can
// be stalled but has no reply that could carry a failure status.
uint8_t OperationType(const std::string &name, bool allow_data)
{
    static const struct {
        const char *name;
        uint8_t type;
    } kOps[] = {
        {"hello", wire::kHello},         {"crates", wire::kListCrates}, {"modules", wire::kCrateModules},
        {"open", wire::kOpen},           {"getconfig", wire::kGetConfig}, {"setadc", wire::kSetAdc},
        {"calibrate", wire::kCalibrate}, {"start", wire::kStart},       {"stop", wire::kStop},
    };
    for (const auto &op : kOps)
        if (name == op.name)
            return op.type;
    if (allow_data && name == "data")
        return kStallData;
    return 0;
}

// Slots 3 and 7 hold OVIX27 modules and slot 5 a foreign type, so a client can also meet the
// refusal for a wrong module type. The inputs rise in half volts from -3.5 V on input 1 through 0
// V on input 8 to 3.5 V on input 15, each with its own resistance, so swapped channels show up in
// the readings.
Options DefaultOptions()
{
    Options o;
    CrateSpec c;
    c.serial = "OVX-0001";
    c.types[2] = wire::kOvix27Type;
    c.types[6] = wire::kOvix27Type;
    c.types[4] = 0x1A2B;
    o.crates.push_back(c);
    for (int i = 0; i < 16; ++i) {
        o.inputs[size_t(i)].level = -3.5 + 0.5 * i;
        o.inputs[size_t(i)].ohms = 100.0 * (i + 1);
    }
    // Replaces the level the loop gave input 16 with a sine of 1.5 V at 0.25 Hz around 0 V. The
    // resistance stays at the loop's 1600 ohms and the fault fields keep their defaults.
    o.inputs[15] = InputSpec{0.0, 1.5, 0.25, 1600.0};
    return o;
}

const char *UsageText()
{
    return "usage: ovix-crate-sim [flags]\n"
           "  --port N                listen on 127.0.0.1:N (default 11111; 0 picks a free port)\n"
           "  --crate SERIAL[:S=T,...] a crate (repeatable, replaces the default); slot S 1..16 holds\n"
           "                          module type T (ovix27 or a number); a 16-character serial\n"
           "                          leaves its list entry without a zero byte\n"
           "  --no-crates             the server knows no crate\n"
           "  --input N=dc:V          input N (1..16) carries V volts\n"
           "  --input N=sine:A:HZ[:V] input N carries a sine of amplitude A around V\n"
           "  --resistance N=OHM      input N shows OHM ohms to the R modes\n"
           "  --noise CODES           noise, standard deviation in ADC codes (default 200)\n"
           "  --fault N=noise:CODES   input N has noise of its own (ADC codes)\n"
           "  --fault N=gain:PERCENT  input N reads PERCENT high (negative: low)\n"
           "  --fault N=offset:V      input N reads V volts off in the U mode\n"
           "  --fault N=dead          input N reads 0 V and 0 ohm\n"
           "  --drift SCALE           gain and offset drift size, 1 = default, 0 = none\n"
           "  --drift-period SEC      period of the drift (default 60)\n"
           "  --fail OP=CODE          answer OP with status CODE (negative)\n"
           "  --stall OP              read OP and never answer it (data: start, then send nothing)\n"
           "  --drop-after N          close a connection once it was sent the words of N x 20 ms\n"
           "  --frame-length N        report frame length N at start, whatever the settings\n"
           "  --send-queue BYTES      a client more than BYTES behind loses its connection\n"
           "                          (default 262144)\n"
           "  --small-socket-buffer   ask the system for the smallest send buffer per client\n"
           "  --max-clients N         serve at most N clients at once; refuse the next ones\n"
           "                          at once (default 256)\n"
           "  --idle-timeout SEC      close a connection without a module after SEC without a\n"
           "                          request (default 60)\n"
           "  --max-behind SEC        end the stream of a client more than SEC of words behind\n"
           "                          (default 5, at least 0.5)\n"
           "  --help                  this text\n"
           "OP: hello crates modules open getconfig setadc calibrate start stop (and data for --stall)\n";
}

bool ParseOptions(int argc, char **argv, Options *out, std::string *error, bool *help)
{
    Options o = DefaultOptions();
    // Set by the first --crate or by --no-crates. The first --crate discards the default crate,
    // and later ones add to the list.
    bool crates_given = false;
    *help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Takes the next argument as the flag's value and advances the loop index past it, so the
        // value is not read as a flag itself. It must be called at most once per flag.
        auto value = [&](std::string *v) {
            if (i + 1 >= argc) {
                *error = flag + " needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        auto bad = [&](const std::string &v) {
            *error = "bad value for " + flag + ": '" + v + "'";
            return false;
        };
        std::string v;
        long long n = 0;
        if (flag == "--help" || flag == "-h") {
            *help = true;
            return false;
        } else if (flag == "--no-crates") {
            o.crates.clear();
            crates_given = true;
        } else if (flag == "--small-socket-buffer") {
            o.small_socket_buffer = true;
        } else if (flag == "--port") {
            if (!value(&v))
                return false;
            if (!ToLong(v, 0, 65535, &n))
                return bad(v);
            o.port = uint16_t(n);
        } else if (flag == "--crate") {
            if (!value(&v))
                return false;
            CrateSpec c;
            if (!ParseCrate(v, &c))
                return bad(v);
            if (!crates_given)
                o.crates.clear();
            crates_given = true;
            // The server's crate list reply has 16 entries, one per crate.
            if (o.crates.size() >= 16) {
                *error = "at most 16 crates";
                return false;
            }
            o.crates.push_back(c);
        } else if (flag == "--input") {
            if (!value(&v))
                return false;
            int input = 0;
            std::string signal;
            if (!InputAndValue(v, &input, &signal))
                return bad(v);
            const std::vector<std::string> p = Split(signal, ':');
            InputSpec &in = o.inputs[size_t(input)];
            double a = 0, b = 0, c = 0;
            // Only the signal fields change, so --input, --resistance and --fault for one input
            // combine in any order. A dc signal also clears a sine set earlier or by default.
            if (p[0] == "dc" && p.size() == 2 && ToDouble(p[1], &a)) {
                in.level = a;
                in.amplitude = in.hz = 0;
            } else if (p[0] == "sine" && (p.size() == 3 || p.size() == 4) && ToDouble(p[1], &a) &&
                       ToDouble(p[2], &b) && (p.size() == 3 || ToDouble(p[3], &c))) {
                // Without a fourth part c is still 0: "sine:2:5" swings 2 V at 5 Hz around 0 V.
                in.amplitude = a;
                in.hz = b;
                in.level = c;
            } else {
                return bad(v);
            }
        } else if (flag == "--resistance") {
            if (!value(&v))
                return false;
            int input = 0;
            std::string signal;
            double ohms = 0;
            if (!InputAndValue(v, &input, &signal) || !ToDouble(signal, &ohms) || ohms < 0)
                return bad(v);
            o.inputs[size_t(input)].ohms = ohms;
        } else if (flag == "--fault") {
            if (!value(&v))
                return false;
            int input = 0;
            std::string fault;
            if (!InputAndValue(v, &input, &fault))
                return bad(v);
            // Each kind of fault has its own field, so repeated flags can give one input several
            // faults. A gain is stored as a fraction: "gain:2" becomes 0.02.
            const std::vector<std::string> p = Split(fault, ':');
            InputSpec &in = o.inputs[size_t(input)];
            double a = 0;
            if (p[0] == "dead" && p.size() == 1)
                in.dead = true;
            else if (p[0] == "noise" && p.size() == 2 && ToDouble(p[1], &a) && a >= 0)
                in.noise_codes = a;
            else if (p[0] == "gain" && p.size() == 2 && ToDouble(p[1], &a) && a > -100 && a < 100)
                in.gain_error = a / 100.0;
            else if (p[0] == "offset" && p.size() == 2 && ToDouble(p[1], &a) && std::fabs(a) <= 20)
                in.offset_v = a;
            else
                return bad(v);
        } else if (flag == "--max-clients") {
            if (!value(&v))
                return false;
            if (!ToLong(v, 1, 1000000, &n))
                return bad(v);
            o.max_clients = size_t(n);
        } else if (flag == "--idle-timeout" || flag == "--max-behind") {
            if (!value(&v))
                return false;
            double d = 0;
            // The upper bound also keeps the idle timeout within the clock's range when the server
            // converts it: 1e6 s is 1e15 ns, far below the limit of 64 bits.
            if (!ToDouble(v, &d) || d <= 0 || d > 1e6)
                return bad(v);
            if (flag == "--max-behind" && d < kMinMaxBehind) {
                // Below this, a client that reads at once would lose its
                // stream to the words the server itself holds back.
                *error = "bad value for --max-behind: '" + v + "' (at least 0.5 s)";
                return false;
            }
            (flag == "--idle-timeout" ? o.idle_timeout_s : o.max_behind_s) = d;
        } else if (flag == "--noise" || flag == "--drift" || flag == "--drift-period") {
            if (!value(&v))
                return false;
            double d = 0;
            // Zero turns noise or drift off; only the period has to be above zero.
            if (!ToDouble(v, &d) || d < 0 || (flag == "--drift-period" && d <= 0))
                return bad(v);
            (flag == "--noise" ? o.noise_codes : flag == "--drift" ? o.drift : o.drift_period_s) = d;
        } else if (flag == "--fail") {
            if (!value(&v))
                return false;
            const size_t eq = v.find('=');
            // A missing '=' is treated as an unknown operation, so both end in the same error. The
            // status must be negative, and a second --fail for the same operation replaces the
            // first.
            const uint8_t op = eq == std::string::npos ? 0 : OperationType(v.substr(0, eq), false);
            if (op == 0 || !ToLong(v.substr(eq + 1), INT32_MIN, -1, &n))
                return bad(v);
            o.fail[op] = int32_t(n);
        } else if (flag == "--stall") {
            if (!value(&v))
                return false;
            const uint8_t op = OperationType(v, true);
            if (op == 0)
                return bad(v);
            o.stall.insert(op);
        } else if (flag == "--drop-after") {
            if (!value(&v))
                return false;
            // 0 is a real setting that ends the stream before its first word; the default of -1
            // means no limit.
            if (!ToLong(v, 0, 1LL << 40, &n))
                return bad(v);
            o.drop_after = n;
        } else if (flag == "--frame-length") {
            if (!value(&v))
                return false;
            // 0 is a length that can be forced as well, so only the negative default leaves the
            // length to the settings.
            if (!ToLong(v, 0, UINT32_MAX, &n))
                return bad(v);
            o.frame_length = n;
        } else if (flag == "--send-queue") {
            if (!value(&v))
                return false;
            if (!ToLong(v, 1024, 1LL << 30, &n))
                return bad(v);
            o.send_queue = size_t(n);
        } else {
            *error = "unknown flag '" + flag + "'";
            return false;
        }
    }
    *out = o;
    return true;
}

}  // namespace ovix::sim
