// The floor: the least a program can spend on one module's stream. It
// speaks the wire itself, opens, configures, calibrates and starts one
// module as ovix27-cli does (16 channels with the thermometer unless told),
// and then only receives, sleeping in a blocking recv() until one block's
// bytes are there (SO_RCVLOWAT). It converts nothing and writes nothing.
// With --per-packet it wakes for every data block the server sends
// instead, as a reader without the low-water mark does.
//
// Usage: bench_floor_reader [--port N] [--slot N] [--divider N]
//        [--channels N] [--no-therm] [--per-packet] --seconds S
// Prints one line on stdout when done: words, blocks, wake-ups (voluntary
// context switches), CPU seconds (getrusage, all threads) and seconds.
#include "codes.h"
#include "wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ovix::wire;

namespace {

int fd = -1;
std::vector<uint8_t> rx(1 << 20);
size_t have = 0;
uint32_t next_id = 1;

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "bench_floor_reader: %s\n", what);
    std::exit(1);
}

// The next whole message, blocking; its bytes stay in rx until the next
// call. A recv sleeps until `wanted` bytes from the first unread one can be
// there (1: any byte).
size_t consumed = 0;
int mark = 1;
Message NextMessage(size_t wanted = 1)
{
    std::memmove(rx.data(), rx.data() + consumed, have - consumed);
    have -= consumed;
    consumed = 0;
    for (;;) {
        Message m;
        const ParseResult r = ParseMessage(Direction::kToClient, rx.data(), have, &m);
        if (r == ParseResult::kOk) {
            consumed = m.size;
            return m;
        }
        if (r != ParseResult::kNeedMore)
            Die("the server broke the message format");
        const int want = int(std::min<size_t>(wanted > have ? wanted - have : 1, 128 * 1024));
        if (want != mark && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0)
            mark = want;
        const ssize_t n = ::recv(fd, rx.data() + have, rx.size() - have, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            Die("the server closed the connection");
        if (n > 0)
            have += size_t(n);
    }
}

Message Ask(uint8_t type, const uint8_t *payload, size_t n)
{
    std::vector<uint8_t> out;
    const uint32_t id = next_id++;
    if (!AppendRequest(out, type, id, payload, n))
        Die("a request does not fit the wire");
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
        Die("send failed");
    for (;;) {
        const Message m = NextMessage();
        if (m.type == kData)
            continue;
        if (m.type != (type | kReplyBit) || m.id != id || ReplyStatus(m) != 0) {
            std::fprintf(stderr, "bench_floor_reader: request 0x%02x refused (%d)\n", unsigned(type),
                         m.type == kBye ? int(int32_t(Get32(m.payload))) : ReplyStatus(m));
            std::exit(1);
        }
        return m;
    }
}

double Seconds(const timeval &t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); }

}  // namespace

int main(int argc, char **argv)
{
    int port = 11111, slot = 3, divider = 2, channels = 16;
    bool therm = true, per_packet = false;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--per-packet")
            per_packet = true;
        else if (a == "--no-therm")
            therm = false;
        else if (v && a == "--port")
            port = std::atoi(argv[++i]);
        else if (v && a == "--slot")
            slot = std::atoi(argv[++i]);
        else if (v && a == "--divider")
            divider = std::atoi(argv[++i]);
        else if (v && a == "--channels")
            channels = std::atoi(argv[++i]);
        else if (v && a == "--seconds")
            seconds = std::atof(argv[++i]);
        else
            Die("usage: bench_floor_reader [--port N] [--slot N] [--divider N] [--channels N] [--no-therm] "
                "[--per-packet] --seconds S");
    }
    if (seconds <= 0 || channels < 1 || channels > 16 || divider < 2 || divider > 8000)
        Die("bad arguments");

    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Room for a block and more, so the mark is never cut to the buffer.
    const int buffer = 256 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        Die("no crate server");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    uint8_t open[kSerialSize + 4] = {};
    open[kSerialSize] = uint8_t(slot);
    Ask(kOpen, open, sizeof open);
    AdcSettings adc;
    adc.count = uint32_t(channels);
    adc.divider = uint32_t(divider);
    adc.sync = kSyncInternal;
    adc.features = therm ? kFeatureTherm : 0;
    for (int i = 0; i < channels; ++i)
        adc.channels[size_t(i)] = Channel{kModeU, uint8_t(i), 0};
    uint8_t settings[kAdcSettingsSize];
    EncodeAdc(adc, settings);
    Ask(kSetAdc, settings, sizeof settings);
    Ask(kCalibrate, nullptr, 0);
    const Message started = Ask(kStart, nullptr, 0);
    const uint32_t frame = Get32(ReplyBody(started));

    // A block as the program asks for it: about one second of whole frames.
    const double product = double(divider) * frame * 1875;
    const size_t block_words = frame * size_t(std::max(1.0, double(int64_t(15000000.0 / product))));
    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t words = 0, blocks = 0, largest = 1;
    size_t block_have = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        // Bytes of the data messages still missing from this block, as few
        // as they can be: messages no larger than the largest so far.
        const size_t missing = block_words - block_have;
        const size_t wanted =
            per_packet ? 1 : 4 * missing + (missing + largest - 1) / largest * (kHeaderSize + kDataHeadSize);
        const Message msg = NextMessage(wanted);
        if (msg.type != kData)
            Die("the stream ended");
        const size_t n = (msg.length - kDataHeadSize) / 4;
        largest = std::max<uint64_t>(largest, n);
        words += n;
        block_have += n;
        while (block_have >= block_words) {
            block_have -= block_words;
            ++blocks;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    const double cpu = Seconds(r1.ru_utime) + Seconds(r1.ru_stime) - Seconds(r0.ru_utime) - Seconds(r0.ru_stime);
    std::printf("words %llu blocks %llu wakeups %ld cpu %.6f seconds %.3f\n", (unsigned long long)words,
                (unsigned long long)blocks, r1.ru_nvcsw - r0.ru_nvcsw, cpu, elapsed);
    ::close(fd);
    return 0;
}
