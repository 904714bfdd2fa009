// The module library against the simulator started on a free port.
#include "OVIX27API.h"
#include "OVIXAPI.h"
#include "codes.h"
#include "sim_process.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ovix;
using ovix::test::SimProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Host byte order: OVIX27_Open takes the address this way, while FakeServer has to pass it through
// htonl before bind.
constexpr uint32_t kLoopback = 0x7F000001;

// Owns one module record for the length of a test, so an ASSERT that returns early still closes
// the connection. Tests may also close the record themselves, because a second OVIX27_Close is
// expected to give 0.
struct Module {
    ModuleDescriptor d;
    Module()
    {
        // Junk goes in before Init, so a field that Init leaves unset, or reads before setting,
        // shows up as 0xCC bytes instead of passing as a zero.
        std::memset(&d, 0xCC, sizeof d);
        OVIX27_Init(&d);
    }
    ~Module() { OVIX27_Close(&d); }
};

// The three arguments of OVIX27_CreateLChannel as plain ints. Inputs count from zero here, so
// input 13 is the one the test comments call input 14.
struct Ch {
    int mode, input, range;
};

// As the program does: write the settings, then SetADC.
int32_t Configure(ModuleDescriptor &d, std::vector<Ch> chans, int divider, uint8_t sync = 1, bool therm = false)
{
    // The count is taken from the list and the loop has no bound of its own, so callers keep to
    // the sixteen entries that LChannels is used with in these tests.
    d.LChCount = int32_t(chans.size());
    for (size_t i = 0; i < chans.size(); ++i)
        d.LChannels[i] = OVIX27_CreateLChannel(chans[i].mode, chans[i].input, chans[i].range);
    // The fields below are all written, because Init or GetConfig has already put its own values
    // in the record and SetADC sends whatever it finds there. Features holds the thermometer bit
    // or nothing.
    d.Interval = 0;
    d.Features = therm ? OVIX27_FEATURE_THERM : 0;
    d.AdcOptions = 0;
    d.FreqDivider = divider;
    d.SyncMode = sync;
    return OVIX27_SetADC(&d);
}

// Brings a fresh record to the running state. Each step runs only if the one before gave 0, so the
// result is the code of the first step that failed. A record left open by a later failure is
// closed by the Module destructor. What GetConfig reads is replaced by Configure before it is
// sent.
int32_t OpenAndStart(Module &m, uint16_t port, std::vector<Ch> chans, int divider, uint8_t sync = 1,
                     bool therm = false, int slot = 3)
{
    int32_t s = OVIX27_Open(&m.d, kLoopback, port, "", slot);
    if (s == 0)
        s = OVIX27_GetConfig(&m.d);
    if (s == 0)
        s = Configure(m.d, chans, divider, sync, therm);
    if (s == 0)
        s = OVIX27_Calibrate(&m.d);
    if (s == 0)
        s = OVIX27_Start(&m.d);
    return s;
}

// The program's block: about one second of words in whole frames.
uint32_t BlockWords(const ModuleDescriptor &d)
{
    // FrameLength has to be set, so this is called after a successful Start; before that it is 0
    // and the division below would fail.
    const int fl = d.FrameLength;
    // Both divisions round down. Divider 8 with frames of 7 words gives 1000 / 7 = 142 frames, so
    // 994 words. At divider 8000 the quotient would be 0, and the lower bound of one frame keeps
    // the count large enough for Recv.
    const int frames = std::max(1, int(8000 / d.FreqDivider / fl));
    return uint32_t(fl * frames);
}

// Open file descriptors of this process: a binding holds one socket.
int OpenDescriptors()
{
    // Entries starting with a dot are skipped and the others counted. The number is useful as a
    // difference between two calls; if the directory can't be opened the loop ends at once and the
    // result is -1.
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (dirent *e = d ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n - 1;  // the directory stream's own
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A crate server that answers whatever it is told to: one client, slot 3
// opens, the replies to GetConfig and Calibrate and the data after Start
// come from the test. Settings sent with SetADC are taken as they are.
class FakeServer {
public:
    // The defaults make a good calibration reply, with zero at 0 and full scale at the nominal
    // code. A test therefore sets just the part it wants to be wrong, along with a valid config.
    struct Script {
        wire::AdcSettings config;  // what GetConfig reports
        int32_t cal_zero = 0, cal_full = wire::kNominalFullCode;
        std::vector<uint32_t> data;  // sent in one block after Start
    };
    explicit FakeServer(Script script) : script_(std::move(script))
    {
        // The address keeps port 0, so the kernel picks a free one and getsockname reads it back.
        // If any of the three calls fails, port_ stays 0, which a test can check before it
        // connects.
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        socklen_t len = sizeof sa;
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(listen_, 1) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port_ = ntohs(sa.sin_port);
        // Started last, when the socket already listens and port_ is known. A client may connect
        // as soon as the constructor returns, even if the thread has not reached its first poll.
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer()
    {
        // The flag comes first, since the join would otherwise wait for a client that may never
        // come or leave. Serve looks at it after each 20 ms poll. The listening socket is closed
        // after the join because Serve may still be polling it.
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    uint16_t port() const { return port_; }
    // Whether the client has closed its end, waiting up to 2 s for it.
    bool ClientLeft()
    {
        // Serve sets the flag when recv returns zero or less, so a reset connection counts as left
        // just as an orderly close does.
        for (int i = 0; i < 100 && !client_left_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return client_left_;
    }

private:
    // The wait is cut to 20 ms so that Serve's loops come back to look at stop_. A hang-up also
    // makes poll return a positive count, and the recv that follows then reports the end.
    static bool Readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20) > 0;
    }
    void Send(int fd, uint8_t type, uint32_t id, const uint8_t *payload, size_t n)
    {
        // One message is built in one buffer: magic at byte 0, version at 2, type at 3, payload
        // length at 4, id at 8, then the payload. The length counts the payload without the
        // header. MSG_NOSIGNAL below keeps a client that has already gone from ending the test
        // process with SIGPIPE.
        std::vector<uint8_t> m(wire::kHeaderSize + n);
        wire::Put16(m.data(), wire::kMagic);
        m[2] = wire::kVersion;
        m[3] = type;
        wire::Put32(m.data() + 4, uint32_t(n));
        wire::Put32(m.data() + 8, id);
        std::memcpy(m.data() + wire::kHeaderSize, payload, n);
        ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    }
    void Answer(int fd, const wire::Message &req)
    {
        // The first four bytes stay zero in every reply and the fields follow from byte 4, which
        // is why n starts at 4. A request type without a case below is answered with those four
        // bytes alone.
        uint8_t body[4 + wire::kModuleInfoSize + wire::kAdcSettingsSize] = {};
        size_t n = 4;
        switch (req.type) {
        // The module info comes first and the scripted settings right behind it. The settings are
        // encoded without a check, so a test can make the server report values that a real module
        // would not hold.
        case wire::kGetConfig: {
            wire::ModuleInfo info;
            info.type = wire::kOvix27Type;
            wire::EncodeInfo(info, body + 4);
            wire::EncodeAdc(script_.config, body + 4 + wire::kModuleInfoSize);
            n += wire::kModuleInfoSize + wire::kAdcSettingsSize;
            break;
        }
        // Kept because the reply to Start computes its frame length from them. With one channel
        // and no thermometer that is one sample and two references, so 3 words.
        case wire::kSetAdc: settings_ = wire::DecodeAdc(req.payload); break;
        case wire::kCalibrate:
            wire::Put32(body + 4, uint32_t(script_.cal_zero));
            wire::Put32(body + 8, uint32_t(script_.cal_full));
            n += 8;
            break;
        case wire::kStart:
            wire::Put32(body + 4, wire::FrameLengthFor(settings_));
            n += 4;
            break;
        }
        // The reply carries the request's type with the reply bit set and the request's own id.
        // After Start it goes out before the data block, so the client learns the frame length
        // before the first word arrives.
        Send(fd, uint8_t(req.type | wire::kReplyBit), req.id, body, n);
        if (req.type == wire::kStart) {
            // The head of the data block stays zero and the words follow at four bytes each.
            // Twenty frames of three words make 60 words, so 240 bytes behind the head.
            std::vector<uint8_t> block(wire::kDataHeadSize + 4 * script_.data.size());
            for (size_t i = 0; i < script_.data.size(); ++i)
                wire::Put32(block.data() + wire::kDataHeadSize + 4 * i, script_.data[i]);
            Send(fd, wire::kData, 0, block.data(), block.size());
        }
    }
    void Serve()
    {
        // One client is served per object: once accept has given a descriptor the listening socket
        // is not polled again. A failed accept leaves fd negative and the loop tries once more.
        int fd = -1;
        while (!stop_ && fd < 0)
            if (Readable(listen_))
                fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // TCP keeps no message borders, so received bytes collect here. One recv may bring half a
        // request or several at once.
        std::vector<uint8_t> in;
        while (!stop_ && fd >= 0 && !client_left_) {
            if (!Readable(fd))
                continue;
            uint8_t buf[4096];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            // The flag is what ClientLeft waits for, and it also ends this loop, so the server
            // closes its own end right after the client's.
            if (got <= 0) {
                client_left_ = true;
                break;
            }
            in.insert(in.end(), buf, buf + got);
            wire::Message req;
            // Each complete request is answered and then cut from the front by its full size. A
            // partial one stops the loop and waits in the buffer for the next recv.
            while (wire::ParseMessage(wire::Direction::kToServer, in.data(), in.size(), &req) == wire::ParseResult::kOk) {
                Answer(fd, req);
                in.erase(in.begin(), in.begin() + long(req.size));
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    // script_, listen_ and port_ are settled before the thread starts and not changed while it
    // runs, and settings_ is touched by the serving thread alone. That is why they need no lock.
    Script script_;
    wire::AdcSettings settings_{};
    int listen_ = -1;
    uint16_t port_ = 0;
    // The two flags that cross threads: the destructor sets stop_ for Serve, and Serve sets
    // client_left_ for the test.
    std::atomic<bool> stop_{false}, client_left_{false};
    std::thread thread_;
};

// One channel, input 1, U ±10 V: frames of the sample and the references.
wire::AdcSettings OneChannel()
{
    // A valid baseline: the tests below send it as it is or break one field of it. Channel 0 keeps
    // the defaults of AdcSettings.
    wire::AdcSettings a;
    a.count = 1;
    a.divider = 8;
    a.sync = wire::kSyncInternal;
    return a;
}

// Averages one channel out of interleaved values. stride is the number of channels and at the
// channel's place: stride 4 and at 1 read v[1], v[5], v[9] and so on. n must be above zero, or the
// result is not a number.
double Mean(const std::vector<double> &v, size_t stride, size_t at, size_t n)
{
    double sum = 0;
    for (size_t f = 0; f < n; ++f)
        sum += v[f * stride + at];
    return sum / double(n);
}

}  // namespace

// Takes one module through the whole sequence from Open to Close and checks each stage's output.
// Drift is off, so the references measured by Calibrate still hold when mode 1 converts the block.
TEST(ModuleLib, RunReadsTheSimulatedInputsInEveryMode)
{
    // Input 3 carries -2.5 V, input 4 shows 400 ohms, input 6 600 ohms.
    SimProcess sim({"--drift", "0"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OVIX27_Open(&m.d, kLoopback, sim.port(), "", 3), 0);
    ASSERT_EQ(OVIX27_GetConfig(&m.d), 0);
    EXPECT_EQ(m.d.LChCount, 16);
    EXPECT_EQ(m.d.FreqDivider, 8);
    EXPECT_EQ(m.d.SyncMode, 1);
    EXPECT_EQ(m.d.LChannels[5].Data[1], 5) << "input of the sixth default channel";
    // The first and last channels read the same input, as inputs count from zero. Range 0 shows
    // its -2.5 V, and range 2 has too small a full scale for it and must clip.
    ASSERT_EQ(Configure(m.d, {{0x00, 2, 0}, {0x20, 3, 1}, {0x28, 5, 2}, {0x00, 2, 2}}, 8, 1, true), 0);
    ASSERT_EQ(OVIX27_Calibrate(&m.d), 0);
    ASSERT_EQ(OVIX27_Start(&m.d), 0);
    // Four samples, two references and the thermometer word.
    ASSERT_EQ(m.d.FrameLength, 4 + 2 + 1);

    const uint32_t count = BlockWords(m.d);
    std::vector<uint32_t> data(count), aux(count);
    const int32_t got = OVIX27_Recv(&m.d, data.data(), aux.data(), count, 2000);
    ASSERT_GT(got, 0);
    ASSERT_EQ(got % m.d.FrameLength, 0);
    for (int32_t i = 0; i < got; ++i)
        ASSERT_EQ(aux[size_t(i)], uint32_t(i)) << "aux numbers each word of the stream";

    std::vector<double> values(static_cast<size_t>(got)), therm(static_cast<size_t>(got));
    // n goes in as a number of words and comes back as a number of values: 142 frames of 7 words
    // are 994 in and 568 out. tn starts at -1 so that a call that never sets it fails the check
    // below.
    int32_t n = got, tn = -1;
    ASSERT_EQ(OVIX27_ProcessDataTherm(&m.d, data.data(), values.data(), therm.data(), &n, &tn, 1, 0), 0);
    const size_t frames = size_t(got / m.d.FrameLength);
    ASSERT_EQ(n, int32_t(frames * 4));
    EXPECT_NEAR(Mean(values, 4, 0, frames), -2.5, 0.002);
    EXPECT_NEAR(Mean(values, 4, 1, frames), 400.0, 0.1);
    EXPECT_NEAR(Mean(values, 4, 2, frames), 600.0, 1.0) << "R (I-) reads the same resistance";
    EXPECT_NEAR(Mean(values, 4, 3, frames), -0.4, 0.001) << "clipped at the 0.4 V full scale";
    ASSERT_GE(tn, 1);
    for (int32_t i = 0; i < tn; ++i)
        EXPECT_NEAR(therm[size_t(i)], 23.5, 0.5);

    // The call before replaced n with its count of values, so the word count is put back. The same
    // words are converted again in mode 2, this time without asking for the thermometer, whose
    // words are still in the frames.
    n = got;
    ASSERT_EQ(OVIX27_ProcessData(&m.d, data.data(), values.data(), &n, 2, 0), 0);
    EXPECT_NEAR(Mean(values, 4, 0, frames), -2.5, 0.002);
    EXPECT_EQ(OVIX27_Stop(&m.d), 0);
    // Stop and Close are expected to give 0 when repeated. The Module destructor depends on it,
    // since it closes this record a third time.
    EXPECT_EQ(OVIX27_Stop(&m.d), 0);
    EXPECT_EQ(OVIX27_Close(&m.d), 0);
    EXPECT_EQ(OVIX27_Close(&m.d), 0);
}

TEST(ModuleLib, AutoCalibrationTracksDriftWhereInitDoesNot)
{
    // Noise is off, so whatever error remains in the values comes from the drift and the way it is
    // corrected.
    SimProcess sim({"--drift", "3", "--drift-period", "8", "--noise", "0"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OpenAndStart(m, sim.port(), {{0x00, 13, 0}}, 8), 0);  // input 14: 3.0 V
    const uint32_t count = BlockWords(m.d);
    std::vector<uint32_t> data(count), aux(count);
    std::vector<double> v(count);
    double worst_init = 0, worst_auto = 0;
    // Five blocks of about a second each, so the drift has time to move away from what Calibrate
    // measured before Start.
    for (int block = 0; block < 5; ++block) {
        const int32_t got = OVIX27_Recv(&m.d, data.data(), aux.data(), count, 2000);
        ASSERT_GT(got, 0);
        // Both modes convert the same words: mode 1 with the references from Calibrate, mode 2
        // with those in the frames. n is set afresh for each, as the call overwrites it.
        for (int mode : {1, 2}) {
            int32_t n = got;
            ASSERT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), &n, mode, 0), 0);
            for (int32_t i = 0; i < n; ++i)
                (mode == 1 ? worst_init : worst_auto) =
                    std::max(mode == 1 ? worst_init : worst_auto, std::abs(v[size_t(i)] - 3.0));
        }
    }
    EXPECT_LT(worst_auto, 0.003);
    // The second limit proves that the simulated drift was really there. Without it the first
    // would pass on a steady input and say nothing about mode 2.
    EXPECT_GT(worst_init, 0.015);
}

TEST(ModuleLib, PartialBlockHoldsBackThePartialFrame)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    // Divider 80 makes the stream so slow that a 300 ms receive ends with about 30 words, far
    // below the 4000 asked for. With frames of four words, 30 would give 28 to the caller and hold
    // 2 back.
    ASSERT_EQ(OpenAndStart(m, sim.port(), {{0, 0, 0}, {0, 1, 0}}, 80), 0);  // 100 words/s
    const int fl = m.d.FrameLength;
    ASSERT_EQ(fl, 4);
    const uint32_t count = 4000;
    // Eight words beyond count hold a pattern, so a write past the caller's limit is seen in
    // data[count] or aux[count].
    std::vector<uint32_t> data(count + 8, 0xA5A5A5A5), aux(count + 8, 0xA5A5A5A5);
    uint32_t next = 0;
    for (int call = 0; call < 3; ++call) {
        const int32_t got = OVIX27_Recv(&m.d, data.data(), aux.data(), count, 300);
        // Zero is allowed here, as a slow start may leave a call without a whole frame. The check
        // after the loop makes sure that not all three calls came back empty.
        ASSERT_GE(got, 0);
        ASSERT_LT(uint32_t(got), count) << "less than asked for has arrived";
        ASSERT_EQ(got % fl, 0) << "whole frames only";
        if (got > 0) {
            // aux numbers the words of the stream, so a gap or a repeat between two calls would
            // make this differ from the running total.
            EXPECT_EQ(aux[0], next) << "the words held back come first in the next call";
        }
        next += uint32_t(got);
        // The spare element keeps v.data() from being null when got is 0, which ProcessData would
        // refuse as a null argument.
        std::vector<double> v(static_cast<size_t>(got) + 1);
        int32_t n = got;
        EXPECT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), &n, 1, 0), 0) << "frames start where they should";
        EXPECT_EQ(data[count], 0xA5A5A5A5u);
        EXPECT_EQ(aux[count], 0xA5A5A5A5u);
    }
    EXPECT_GT(next, 0u);
}

TEST(ModuleLib, RecvHonoursCountAndNeedsOneFrame)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    // Three channels and two references make frames of 5 words, and divider 2 brings them quickly
    // enough for the receive to fill before its timeout.
    ASSERT_EQ(OpenAndStart(m, sim.port(), {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, 2), 0);
    const uint32_t fl = uint32_t(m.d.FrameLength);
    std::vector<uint32_t> data(64, 0x5A5A5A5A), aux(64, 0x5A5A5A5A);
    EXPECT_EQ(OVIX27_Recv(&m.d, data.data(), aux.data(), fl - 1, 1000), wire::kModBufferTooSmall);
    EXPECT_EQ(data[0], 0x5A5A5A5Au) << "nothing written";
    // 13 words have room for two frames of 5. Recv must return 10 and leave the last three places,
    // and all those behind them, as they were.
    const uint32_t count = 2 * fl + 3;
    const int32_t got = OVIX27_Recv(&m.d, data.data(), aux.data(), count, 2000);
    EXPECT_EQ(got, int32_t(2 * fl)) << "as many whole frames as fit in count";
    for (uint32_t i = uint32_t(got); i < 64; ++i) {
        EXPECT_EQ(data[i], 0x5A5A5A5Au) << i;
        EXPECT_EQ(aux[i], 0x5A5A5A5Au) << i;
    }
    EXPECT_EQ(OVIX27_Recv(&m.d, nullptr, aux.data(), count, 10), wire::kModNullArgument);
    EXPECT_EQ(OVIX27_Recv(&m.d, data.data(), nullptr, count, 10), wire::kModNullArgument);
}

TEST(ModuleLib, SlaveAloneTimesOutWithZeroThenFollowsItsMaster)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module slave, master;
    // Sync mode 4 makes this module wait for a clock from another one. Start itself succeeds; the
    // words stay away until the master runs.
    ASSERT_EQ(OpenAndStart(slave, sim.port(), {{0, 0, 0}}, 8, 4, false, 3), 0);
    std::vector<uint32_t> data(3000), aux(3000);
    const auto t0 = Clock::now();
    // A timeout is not an error: with nothing received the result is 0 and the module keeps
    // running. The same binding is read again below.
    EXPECT_EQ(OVIX27_Recv(&slave.d, data.data(), aux.data(), 3000, 300), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "returns at its timeout";
    // The master has to be a second module in another slot of the same server, started with sync
    // mode 2.
    ASSERT_EQ(OpenAndStart(master, sim.port(), {{0, 1, 0}}, 8, 2, false, 7), 0);
    EXPECT_GT(OVIX27_Recv(&slave.d, data.data(), aux.data(), 30, 5000), 0);
    EXPECT_GT(OVIX27_Recv(&master.d, data.data(), aux.data(), 30, 5000), 0);
}

TEST(ModuleLib, ServerKilledDuringRecvGivesANegativeCode)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OpenAndStart(m, sim.port(), {{0, 0, 0}}, 8), 0);
    // The delay lets the main thread get into its receive first, so the connection breaks while
    // Recv is waiting.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim.Kill();
    });
    // At about 1000 words a second the buffer would take 30 s to fill, so a receive cannot finish
    // by being full before the server is killed.
    std::vector<uint32_t> data(30000), aux(30000);
    int32_t r = 0;
    int calls = 0;
    const auto t0 = Clock::now();
    // A call may still hand out words that came before the kill, so the loop goes on until the
    // first negative code. The limit of 20 calls ends the test if none comes.
    while (r >= 0 && calls++ < 20)
        r = OVIX27_Recv(&m.d, data.data(), aux.data(), 30000, 5000);
    killer.join();
    EXPECT_EQ(r, wire::kModConnectionLost);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15)) << "noticed at once, not at the timeout";
    // The loss is reported once. After that the binding no longer counts as open, and the later
    // calls say so, while Close still gives 0.
    EXPECT_EQ(OVIX27_Recv(&m.d, data.data(), aux.data(), 30000, 100), wire::kModNotOpen);
    EXPECT_EQ(OVIX27_Stop(&m.d), wire::kModNotOpen);
    EXPECT_EQ(OVIX27_Close(&m.d), 0);
}

TEST(ModuleLib, DropAfterBlocksEndsTheStreamWithConnectionLost)
{
    SimProcess sim({"--drop-after", "3"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OpenAndStart(m, sim.port(), {{0, 0, 0}}, 8), 0);
    std::vector<uint32_t> data(3000), aux(3000);
    int32_t r = 0, total = 0;
    // Words already received come out before the error does, so total grows first and the loop
    // then ends on the negative code. max keeps that code out of the sum.
    for (int i = 0; i < 10 && r >= 0; ++i) {
        r = OVIX27_Recv(&m.d, data.data(), aux.data(), 3000, 2000);
        total += std::max(r, 0);
    }
    EXPECT_EQ(r, wire::kModConnectionLost);
    EXPECT_EQ(std::string(OVIX27_GetErrorString(r)), "the crate server at " + Loopback(sim.port()) + " closed the connection");
    EXPECT_GT(total, 0) << "the blocks before the drop are delivered";
}

// A client that stops reading loses its stream, and its receives give the
// words that came before and then "fell behind", never "closed the
// connection": the farewell is read before the end behind it.
TEST(ModuleLib, ClientThatStopsReadingGetsFellBehind)
{
    // Small socket buffers and a short send queue leave little room for unread words on the way,
    // so the server notices soon that this client is behind.
    SimProcess sim({"--max-behind", "0.5", "--small-socket-buffer", "--send-queue", "4096"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    std::vector<Ch> sixteen;
    for (uint8_t i = 0; i < 16; ++i)
        sixteen.push_back({0, i, 0});
    // Sixteen channels with the thermometer at divider 2 give frames of 19 words and about 4000
    // words a second. Five seconds without reading leave some 20000 words, or 80 kB, waiting.
    ASSERT_EQ(OpenAndStart(m, sim.port(), sixteen, 2, 1, true), 0);
    std::vector<uint32_t> data(8000), aux(8000);
    // One good receive first, so the failure below comes from the pause and not from a stream that
    // never ran.
    ASSERT_GT(OVIX27_Recv(&m.d, data.data(), aux.data(), BlockWords(m.d), 2000), 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    int32_t r = 0;
    int64_t words = 0;
    // Reads what is left until the first negative code. That code must be the one for falling
    // behind, even though the server has also closed the connection by then.
    for (int i = 0; i < 40 && r >= 0; ++i) {
        r = OVIX27_Recv(&m.d, data.data(), aux.data(), BlockWords(m.d), 2000);
        words += std::max(r, 0);
    }
    EXPECT_EQ(r, wire::kModFellBehind);
    EXPECT_GT(words, 0) << "the words before the end are delivered";
    // As with a lost connection, the reason is given once and the binding then counts as not open.
    EXPECT_EQ(OVIX27_Recv(&m.d, data.data(), aux.data(), BlockWords(m.d), 100), wire::kModNotOpen);
}

TEST(ModuleLib, ModuleIsBusyUntilItsClientLeaves)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module a, b, c;
    ASSERT_EQ(OpenAndStart(a, sim.port(), {{0, 0, 0}}, 8), 0);
    EXPECT_EQ(OVIX27_Open(&b.d, kLoopback, sim.port(), "", 3), wire::kModBusy);
    EXPECT_STREQ(OVIX27_GetErrorString(wire::kModBusy), "the module in this slot is in use by another client");
    // The refused Open left b unbound, so the same record can be used again for the module in slot
    // 7.
    EXPECT_EQ(OVIX27_Open(&b.d, kLoopback, sim.port(), "OVX-0001", 7), 0) << "the other OVIX27 is free";
    // a leaves without Stop: the server releases the module and ends its stream.
    EXPECT_EQ(OVIX27_Close(&a.d), 0);
    // The server learns of the close a little later than the client, so Open is repeated for up to
    // about a second. Any code other than busy ends the loop at once and is then shown by the
    // check.
    int32_t r = wire::kModBusy;
    for (int i = 0; i < 50 && r == wire::kModBusy; ++i) {
        r = OVIX27_Open(&c.d, kLoopback, sim.port(), "", 3);
        if (r == wire::kModBusy)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(r, 0);
}

TEST(ModuleLib, CrateSearchWhileAModuleRuns)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OpenAndStart(m, sim.port(), {{0, 0, 0}}, 2), 0);
    // Starts at 1, so the check after the join fails if the thread never stored a status.
    std::atomic<int32_t> search{1};
    std::thread gui([&] {
        CrateConnection c;
        OVIX_Init(&c);
        // The record takes the port low byte first. Port 11111 is 0x2B67, so byte 4 would hold
        // 0x67 and byte 5 0x2B.
        c.LibraryHead[4] = uint8_t(sim.port());
        c.LibraryHead[5] = uint8_t(sim.port() >> 8);
        uint8_t list[256];
        int32_t s = OVIX_Open(&c);
        if (s == 0)
            s = OVIX_GetCrates(&c, list);
        OVIX_Close(&c);
        search = s;
    });
    std::vector<uint32_t> data(4000), aux(4000);
    // The module's stream is read while the other thread opens the crate library's own connection
    // to the same server. Neither may disturb the other.
    EXPECT_GT(OVIX27_Recv(&m.d, data.data(), aux.data(), 4000, 2000), 0);
    gui.join();
    EXPECT_EQ(search.load(), 0);
}

// One row of the table below: how to start the simulator, what to ask of Open and the code it must
// give.
struct OpenCase {
    const char *name;
    std::vector<std::string> args;
    const char *serial;
    int slot;
    int32_t code;
};
// Its name, where GoogleTest would print the bytes, padding and all.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class ModuleLibOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ModuleLibOpen, RefusedWithItsCodeAndCloseIsSafe)
{
    const OpenCase &c = GetParam();
    SimProcess sim(c.args);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    // A refused Open must leave the record as if it had never been opened: the next call reports
    // not open, and Close has nothing to do however often it is called.
    EXPECT_EQ(OVIX27_Open(&m.d, kLoopback, sim.port(), c.serial, c.slot), c.code);
    EXPECT_EQ(OVIX27_GetConfig(&m.d), wire::kModNotOpen);
    EXPECT_EQ(OVIX27_Close(&m.d), 0);
    EXPECT_EQ(OVIX27_Close(&m.d), 0);
}

// Slots 0 and 17 lie just outside the valid 1 to 16. In SecondCrateByName the first crate has a
// module in slot 1 and the second has none there, so the empty-slot code proves that the serial
// chose the crate. The names become part of the test names, which GoogleTest wants as letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleLibOpen,
    ::testing::Values(OpenCase{"SlotZero", {}, "", 0, wire::kModBadSlot},
                      OpenCase{"SlotSeventeen", {}, "", 17, wire::kModBadSlot},
                      OpenCase{"EmptySlot", {}, "", 1, wire::kModEmptySlot},
                      OpenCase{"OtherModuleType", {}, "", 5, wire::kModNotOvix27},
                      OpenCase{"UnknownCrate", {}, "NOPE", 3, wire::kModNoCrate},
                      OpenCase{"SerialTooLong", {}, "ABCDEFGHIJKLMNOP", 3, wire::kModBadSerial},
                      OpenCase{"NoCrates", {"--no-crates"}, "", 3, wire::kModNoCrate},
                      OpenCase{"SecondCrateByName", {"--crate", "A:1=ovix27", "--crate", "B:2=ovix27"}, "B", 1,
                               wire::kModEmptySlot},
                      OpenCase{"OpenRefusedByFlag", {"--fail", "open=-2029"}, "", 3, wire::kModServerFailure},
                      OpenCase{"OpenStalls", {"--stall", "open"}, "", 3, wire::kModNoAnswer}),
    [](const ::testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.name); });

TEST(ModuleLib, NoServerIsARefusalNamingTheEndpointTried)
{
    Module m;
    const uint16_t port = ovix::test::DeadPort();
    EXPECT_EQ(OVIX27_Open(&m.d, kLoopback, port, "", 3), wire::kModRefused);
    // The pointer is kept and read again at the end of the test, after another failure has changed
    // the endpoint.
    const char *text = OVIX27_GetErrorString(wire::kModRefused);
    EXPECT_EQ(std::string(text), "the crate server at " + Loopback(port) + " refused the connection");
    EXPECT_EQ(OVIX27_Close(&m.d), 0);
    // A later failure elsewhere names its own endpoint; the text handed out
    // before stays as it was.
    const uint16_t other = ovix::test::DeadPort();
    ASSERT_NE(other, port);
    // A second loopback address as well as another port, so the text must take both parts from the
    // latest failure.
    EXPECT_EQ(OVIX27_Open(&m.d, 0x7F000002, other, "", 3), wire::kModRefused);
    EXPECT_EQ(std::string(OVIX27_GetErrorString(wire::kModRefused)),
              "the crate server at 127.0.0.2:" + std::to_string(other) + " refused the connection");
    EXPECT_EQ(std::string(text), "the crate server at " + Loopback(port) + " refused the connection");
}

// change spoils one field of a record that SetADC has already accepted. It is a plain function
// pointer, so the lambdas in the table can't capture anything.
struct AdcCase {
    const char *name;
    void (*change)(ModuleDescriptor &);
    int32_t code;
};
// Its name, where GoogleTest would print the bytes, padding and all.
void PrintTo(const AdcCase &c, std::ostream *os) { *os << c.name; }

class ModuleLibSetAdc : public ::testing::TestWithParam<AdcCase> {};

TEST_P(ModuleLibSetAdc, BadSettingsAreRefusedAndTheGoodOnesStay)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OVIX27_Open(&m.d, kLoopback, sim.port(), "", 3), 0);
    // Two channels without the thermometer, which makes a frame of 4 words. The last check looks
    // for that number.
    ASSERT_EQ(Configure(m.d, {{0, 0, 0}, {0x20, 1, 1}}, 100), 0);
    GetParam().change(m.d);
    EXPECT_EQ(OVIX27_SetADC(&m.d), GetParam().code);
    // The record still holds the bad value here, 17 channels for example. Start must go by what
    // SetADC last accepted and not by the fields as they now stand.
    ASSERT_EQ(OVIX27_Start(&m.d), 0);
    EXPECT_EQ(m.d.FrameLength, 4) << "the stream runs with the last accepted settings";
}

// Each row breaks one rule and leaves the rest valid. The bad channels are made with
// OVIX27_CreateLChannel, which marks a choice it refuses with 0xFF in the first byte, so SetADC
// has to reject that mark. Sync mode 3 falls between 2 and 4, which the master and slave test
// uses.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleLibSetAdc,
    ::testing::Values(
        AdcCase{"NoChannels", [](ModuleDescriptor &d) { d.LChCount = 0; }, wire::kModBadChannelCount},
        AdcCase{"SeventeenChannels", [](ModuleDescriptor &d) { d.LChCount = 17; }, wire::kModBadChannelCount},
        AdcCase{"BadMode", [](ModuleDescriptor &d) { d.LChannels[1] = OVIX27_CreateLChannel(0x10, 1, 0); },
                wire::kModBadLogicalChannel},
        AdcCase{"BadInput", [](ModuleDescriptor &d) { d.LChannels[0] = OVIX27_CreateLChannel(0, 16, 0); },
                wire::kModBadLogicalChannel},
        AdcCase{"BadRange", [](ModuleDescriptor &d) { d.LChannels[0] = OVIX27_CreateLChannel(0, 0, 3); },
                wire::kModBadLogicalChannel},
        AdcCase{"DividerOne", [](ModuleDescriptor &d) { d.FreqDivider = 1; }, wire::kModBadDivider},
        AdcCase{"DividerTooBig", [](ModuleDescriptor &d) { d.FreqDivider = 8001; }, wire::kModBadDivider},
        AdcCase{"SyncThree", [](ModuleDescriptor &d) { d.SyncMode = 3; }, wire::kModBadSyncMode},
        AdcCase{"FeatureBit", [](ModuleDescriptor &d) { d.Features = 1; }, wire::kModBadFeatures},
        AdcCase{"AdcOption", [](ModuleDescriptor &d) { d.AdcOptions = 4; }, wire::kModBadFeatures}),
    [](const ::testing::TestParamInfo<AdcCase> &i) { return std::string(i.param.name); });

// Walks one record through its states (not open, open, configured, running) and tries in each the
// calls that belong to another. The refused calls must not change the state, since the next step
// builds on it.
TEST(ModuleLib, OrderOfCallsIsChecked)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    std::vector<uint32_t> data(16), aux(16);
    std::vector<double> v(16), t(16);
    int32_t n = 0, tn = 0;
    EXPECT_EQ(OVIX27_GetConfig(&m.d), wire::kModNotOpen);
    EXPECT_EQ(OVIX27_Start(&m.d), wire::kModNotOpen);
    EXPECT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), &n, 1, 0), wire::kModNotOpen);
    ASSERT_EQ(OVIX27_Open(&m.d, kLoopback, sim.port(), "", 3), 0);
    EXPECT_EQ(OVIX27_Open(&m.d, kLoopback, sim.port(), "", 3), wire::kModAlreadyOpen);
    // SetADC has not been called on this connection. The defaults that Init wrote in the record do
    // not count as a configuration.
    EXPECT_EQ(OVIX27_Start(&m.d), wire::kModNotConfigured);
    EXPECT_EQ(OVIX27_Recv(&m.d, data.data(), aux.data(), 16, 10), wire::kModNotRunning);
    EXPECT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), &n, 1, 0), wire::kModNotConfigured);
    ASSERT_EQ(Configure(m.d, {{0, 0, 0}}, 8), 0);
    ASSERT_EQ(OVIX27_Start(&m.d), 0);
    EXPECT_EQ(OVIX27_Start(&m.d), wire::kModRunning);
    EXPECT_EQ(OVIX27_SetADC(&m.d), wire::kModRunning);
    EXPECT_EQ(OVIX27_Calibrate(&m.d), wire::kModRunning);
    // One whole frame: a sample and two references. The count is then valid, and the missing
    // thermometer is what the next call must report.
    n = 3;
    EXPECT_EQ(OVIX27_ProcessDataTherm(&m.d, data.data(), v.data(), t.data(), &n, &tn, 1, 0), wire::kModNoThermometer);
    EXPECT_EQ(OVIX27_ProcessData(&m.d, nullptr, v.data(), &n, 1, 0), wire::kModNullArgument);
    EXPECT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), nullptr, 1, 0), wire::kModNullArgument);
    // Four words are not a whole number of 3-word frames.
    n = 4;
    EXPECT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), &n, 1, 0), wire::kModBadCount);
    // The count is made valid again, so that mode 7 is the one thing wrong.
    n = 3;
    EXPECT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), &n, 7, 0), wire::kModBadCalibrationMode);
    EXPECT_EQ(OVIX27_Stop(&m.d), 0);
    EXPECT_EQ(OVIX27_Init(nullptr), wire::kModNullArgument);
    EXPECT_EQ(OVIX27_Open(nullptr, kLoopback, sim.port(), "", 3), wire::kModNullArgument);
    EXPECT_EQ(OVIX27_Open(&m.d, kLoopback, sim.port(), nullptr, 3), wire::kModNullArgument);
    EXPECT_EQ(OVIX27_Close(nullptr), wire::kModNullArgument);
}

TEST(ModuleLib, InitAgainOnEveryRunLeaksNothingAndStartsClean)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    ModuleDescriptor d;
    // The record starts as junk and is not a Module, because this test has to choose itself when
    // Init and Close are called.
    std::memset(&d, 0xCC, sizeof d);
    // Taken before the first Open and compared after three rounds. A socket left behind by any
    // round would raise the number.
    const int descriptors = OpenDescriptors();
    for (int run = 0; run < 3; ++run) {
        OVIX27_Init(&d);
        EXPECT_EQ(d.FrameLength, 0);
        ASSERT_EQ(OVIX27_Open(&d, kLoopback, sim.port(), "", 3), 0) << "run " << run;
        OVIX27_Close(&d);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // Init twice in a row on a closed record must leave it ready for use and have nothing to
    // release.
    OVIX27_Init(&d);
    OVIX27_Init(&d);
    EXPECT_EQ(OVIX27_Close(&d), 0) << "Init'ed, never opened";
    // A failed Open, then Init again, as the program does after an error.
    OVIX27_Init(&d);
    EXPECT_EQ(OVIX27_Open(&d, kLoopback, ovix::test::DeadPort(), "", 3), wire::kModRefused);
    OVIX27_Close(&d);
    OVIX27_Init(&d);
    EXPECT_EQ(OVIX27_Open(&d, kLoopback, sim.port(), "", 3), 0);
    OVIX27_Close(&d);
}

// One row: how the simulator misbehaves, the step at which that must show, and the code that step
// must give.
struct StepFault {
    const char *name;
    std::vector<std::string> args;
    int step;  // 0 getconfig, 1 setadc, 2 calibrate, 3 start, 4 stop
    int32_t code;
};
// Its name, where GoogleTest would print the bytes, padding and all.
void PrintTo(const StepFault &c, std::ostream *os) { *os << c.name; }

class ModuleLibFaults : public ::testing::TestWithParam<StepFault> {};

TEST_P(ModuleLibFaults, StepFailsWithItsCodeWithinTheBound)
{
    const StepFault &f = GetParam();
    SimProcess sim(f.args);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OVIX27_Open(&m.d, kLoopback, sim.port(), "", 3), 0);
    int32_t status = 0;
    const auto t0 = Clock::now();
    // Runs the usual sequence up to the step of this row and stops at the first failure. For
    // "CalibrateRefused", step 2, GetConfig and SetADC must pass before Calibrate fails.
    for (int step = 0; step <= f.step && status == 0; ++step) {
        switch (step) {
        case 0: status = OVIX27_GetConfig(&m.d); break;
        case 1: status = Configure(m.d, {{0, 0, 0}}, 8); break;
        case 2: status = OVIX27_Calibrate(&m.d); break;
        case 3: status = OVIX27_Start(&m.d); break;
        case 4: status = OVIX27_Stop(&m.d); break;
        }
        if (status != 0) {
            // Catches a fault that hits an earlier step with the same code, which the comparison
            // after the loop would not notice.
            EXPECT_EQ(step, f.step) << "failed early";
        }
    }
    EXPECT_EQ(status, f.code);
    // The clock starts after Open, so the bound covers the steps together, including the one that
    // waits for an answer that never comes.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    const std::string text = OVIX27_GetErrorString(status);
    EXPECT_NE(text, "");
    if (status == wire::kModNoAnswer) {
        EXPECT_EQ(text, "no answer from the crate server at " + Loopback(sim.port()));
    }
    EXPECT_EQ(OVIX27_Close(&m.d), 0);
}

// The refusals come from the server, as the settings sent are good and the library has no
// objection of its own. In FrameLengthOffByOne the server claims 4 words where one channel makes
// 3, so the library must compare the reply with the length it expects and not just with a range.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleLibFaults,
    ::testing::Values(StepFault{"GetConfigRefused", {"--fail", "getconfig=-2029"}, 0, wire::kModServerFailure},
                      StepFault{"SetAdcRefused", {"--fail", "setadc=-2014"}, 1, wire::kModBadDivider},
                      StepFault{"CalibrateRefused", {"--fail", "calibrate=-2029"}, 2, wire::kModServerFailure},
                      StepFault{"StartRefused", {"--fail", "start=-2017"}, 3, wire::kModNotConfigured},
                      StepFault{"StopRefused", {"--fail", "stop=-2029"}, 4, wire::kModServerFailure},
                      StepFault{"CalibrateStalls", {"--stall", "calibrate"}, 2, wire::kModNoAnswer},
                      StepFault{"StopStalls", {"--stall", "stop"}, 4, wire::kModNoAnswer},
                      StepFault{"FrameLengthZero", {"--frame-length", "0"}, 3, wire::kModBadFrameLength},
                      StepFault{"FrameLengthHuge", {"--frame-length", "20000"}, 3, wire::kModBadFrameLength},
                      StepFault{"FrameLengthOffByOne", {"--frame-length", "4"}, 3, wire::kModBadFrameLength}),
    [](const ::testing::TestParamInfo<StepFault> &i) { return std::string(i.param.name); });

TEST(ModuleLib, StalledDataReceivesZeroAndStopStillWorks)
{
    // The server answers requests but sends no data, so Start succeeds and the stream stays empty.
    SimProcess sim({"--stall", "data"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OpenAndStart(m, sim.port(), {{0, 0, 0}}, 2), 0);
    std::vector<uint32_t> data(300), aux(300);
    EXPECT_EQ(OVIX27_Recv(&m.d, data.data(), aux.data(), 300, 200), 0);
    // A timeout of 0 asks for what is already there and must return at once with 0, not an error.
    EXPECT_EQ(OVIX27_Recv(&m.d, data.data(), aux.data(), 300, 0), 0);
    EXPECT_EQ(OVIX27_Stop(&m.d), 0);
}

TEST(ModuleLib, ErrorTextsForBothLibrariesAndUnknownCodes)
{
    // The texts that name an endpoint come from the last failure; the crate
    // library's name none, as this library cannot see the crate record.
    const std::vector<int32_t> endpoint_codes = {wire::kCrateRefused,      wire::kCrateNoAnswer,
                                                 wire::kCrateConnectionLost, wire::kModRefused,
                                                 wire::kModNoAnswer,        wire::kModConnectionLost};
    // CodeTable returns the table and writes its length here. Each entry is compared with its own
    // text, except those whose text depends on an endpoint or on the server's limit.
    int n = 0;
    const wire::CodeEntry *t = wire::CodeTable(&n);
    // The crate library's refusal by a full server names the limit the
    // crate server at the program's endpoint gives: ModuleLibDefaultPort.
    for (int i = 0; i < n; ++i)
        if (std::find(endpoint_codes.begin(), endpoint_codes.end(), t[i].code) == endpoint_codes.end() &&
            t[i].code != wire::kCrateServerFull) {
            EXPECT_STREQ(OVIX27_GetErrorString(t[i].code), t[i].text);
        }
    EXPECT_STREQ(OVIX27_GetErrorString(wire::kCrateNoAnswer), "no answer from the crate server");
    EXPECT_STREQ(OVIX27_GetErrorString(wire::kCrateRefused), "the crate server refused the connection");
    EXPECT_STREQ(OVIX27_GetErrorString(wire::kCrateConnectionLost), "the crate server closed the connection");
    EXPECT_STREQ(OVIX27_GetErrorString(-1234), "unknown error code -1234");
    // Two threads at once each keep their own fallback text.
    std::atomic<bool> mixed{false};
    // Each thread asks for its own code again and again. The two codes have texts of different
    // lengths, so a buffer shared between the threads would soon give one of them the other's text
    // or a mixture.
    auto worker = [&mixed](int code) {
        const std::string want = "unknown error code " + std::to_string(code);
        for (int i = 0; i < 20000; ++i) {
            const char *text = OVIX27_GetErrorString(code);
            if (want != text)
                mixed = true;
        }
    };
    std::thread a(worker, -5555), b(worker, -7777777);
    a.join();
    b.join();
    EXPECT_FALSE(mixed.load());
    // Texts asked for while failures on other threads change the endpoint
    // they name: always whole, always one of the endpoints tried.
    std::vector<uint16_t> ports;
    for (int i = 0; i < 4; ++i)
        ports.push_back(ovix::test::DeadPort());
    {
        // One failure before the readers start, so the text already names a port from the list.
        // Otherwise their first read could find an endpoint from earlier, or none, and count it as
        // malformed.
        ModuleDescriptor d;
        OVIX27_Init(&d);
        ASSERT_EQ(OVIX27_Open(&d, kLoopback, ports[0], "", 3), wire::kModRefused);
    }
    std::atomic<bool> failing{true}, malformed{false};
    std::thread opener([&] {
        // Goes through the four ports in turn, so the endpoint changes with each failure while the
        // readers ask for the text.
        for (int i = 0; i < 40; ++i) {
            ModuleDescriptor d;
            OVIX27_Init(&d);
            OVIX27_Open(&d, kLoopback, ports[size_t(i) % ports.size()], "", 3);
        }
        // Ends the readers, which have no limit of their own.
        failing = false;
    });
    auto reader = [&] {
        while (failing) {
            // Copied into a string first, so all four comparisons look at the same text.
            const std::string text = OVIX27_GetErrorString(wire::kModRefused);
            bool known = false;
            for (uint16_t p : ports)
                known |= text == "the crate server at " + Loopback(p) + " refused the connection";
            if (!known)
                malformed = true;
        }
    };
    std::thread r1(reader), r2(reader);
    opener.join();
    r1.join();
    r2.join();
    EXPECT_FALSE(malformed.load());
}

// The crate library keeps the limit of its refusal in its own copy of the
// wire code; this library's text for that refusal asks the crate server at
// the program's endpoint, which names its limit whether it is still full
// or not. Alone in its process: nothing here may have been refused before.
TEST(ModuleLibDefaultPort, CrateLibrarysRefusalTextNamesTheLimit)
{
    // Asked before the simulator exists, so nobody can tell the limit and the text has to do
    // without a number.
    EXPECT_STREQ(OVIX27_GetErrorString(wire::kCrateServerFull),
                 "the crate server is serving its maximum number of clients")
        << "no server to ask";
    // The crate library is given no port in this test, so the simulator has to listen on the one
    // it uses by default. Two module connections then fill both places.
    SimProcess sim({"--port", "11111", "--max-clients", "2"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module a, b;
    ASSERT_EQ(OVIX27_Open(&a.d, kLoopback, 11111, "", 3), 0);
    ASSERT_EQ(OVIX27_Open(&b.d, kLoopback, 11111, "", 7), 0);
    CrateConnection c;
    OVIX_Init(&c);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(OVIX_Open(&c), wire::kCrateServerFull);
    EXPECT_STREQ(OVIX27_GetErrorString(wire::kCrateServerFull), "the crate server is serving its maximum of 2 clients")
        << "asked while full";
    // The bound covers the refusal and the question to the server that the text needs, so neither
    // may wait for a long timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    OVIX27_Close(&b.d);
    // Gives the server time to notice that b has left, so the next text is asked for with a place
    // free.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_STREQ(OVIX27_GetErrorString(wire::kCrateServerFull), "the crate server is serving its maximum of 2 clients")
        << "asked once a place came free";
    // No module was refused in this test, yet the module library's own code for a full server
    // gives the same text with the limit in it.
    EXPECT_STREQ(OVIX27_GetErrorString(wire::kModServerFull), "the crate server is serving its maximum of 2 clients");
}

TEST(ModuleLib, OpenAndCloseOnOneThreadWhileAnotherReceives)
{
    // Each Open sweeps the bindings while the other thread's receive may be
    // in flight: that binding must stay untouched.
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module m;
    ASSERT_EQ(OpenAndStart(m, sim.port(), {{0, 0, 0}}, 8), 0);
    // Adds one for each Open or GetConfig that does not return 0. The checks stay on the main
    // thread, after the join.
    std::atomic<int> failed_opens{0};
    // Uses slot 7 while slot 3 streams. There is no retry: the module was never started, so the
    // Open that follows a Close is expected to find it free.
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
            Module o;
            failed_opens += OVIX27_Open(&o.d, kLoopback, sim.port(), "", 7) != 0;
            failed_opens += OVIX27_GetConfig(&o.d) != 0;
            OVIX27_Close(&o.d);
        }
    });
    std::vector<uint32_t> data(300), aux(300);
    int32_t got = 0, total = 0;
    // Ten receives of 300 words at about 1000 words a second keep a receive in progress while the
    // other thread opens and closes.
    for (int i = 0; i < 10 && got >= 0; ++i) {
        got = OVIX27_Recv(&m.d, data.data(), aux.data(), 300, 500);
        total += std::max(got, 0);
    }
    other.join();
    EXPECT_GE(got, 0);
    EXPECT_GT(total, 0);
    EXPECT_EQ(failed_opens.load(), 0);
}


TEST(ModuleLib, CreateLChannelPacksValidChoicesOnly)
{
    const LogicalChannel lc = OVIX27_CreateLChannel(0x28, 15, 2);
    EXPECT_EQ(lc.Data[0], 0x28);
    EXPECT_EQ(lc.Data[1], 15);
    EXPECT_EQ(lc.Data[2], 2);
    // One bad value in each set. The mode 0x128 has 0x28, a valid mode, as its low byte, so the
    // check has to come before the value is cut to a byte. The mark 0xFF in the first byte is what
    // a refused choice looks like.
    for (auto bad : {std::array<int, 3>{1, 0, 0}, {0, -1, 0}, {0, 0, 3}, {0x128, 0, 0}}) {
        const LogicalChannel b = OVIX27_CreateLChannel(bad[0], bad[1], bad[2]);
        EXPECT_EQ(b.Data[0], 0xFF);
    }
}

// The replies of a server that cannot be trusted. Calibrate's references
// must fit the converter on both sides; so must every frame's for Auto.
struct BadReply {
    const char *name;
    int32_t cal_zero, cal_full;      // the Calibrate reply
    int32_t frame_zero, frame_full;  // the references in every frame
    int32_t calibrate, init, autom;  // the codes of Calibrate and of the two conversions
};
// Its name, where GoogleTest would print the bytes, padding and all.
void PrintTo(const BadReply &c, std::ostream *os) { *os << c.name; }

class ModuleLibBadReply : public ::testing::TestWithParam<BadReply> {};

TEST_P(ModuleLibBadReply, ReferencesOutsideTheConverterAreRefused)
{
    const BadReply &r = GetParam();
    constexpr int kFrames = 20;
    FakeServer::Script script;
    script.config = OneChannel();
    script.cal_zero = r.cal_zero;
    script.cal_full = r.cal_full;
    // Every sample halfway between the frame's references: 5 V by them.
    const int32_t sample = r.frame_zero + (r.frame_full - r.frame_zero) / 2;
    // Each frame is one sample, the zero reference and the full reference, in the order the client
    // expects for one channel. All twenty frames are equal, so any value can stand for the rest.
    for (int f = 0; f < kFrames; ++f)
        for (uint32_t w : {wire::MakeWord(wire::kTagSample, 0, sample), wire::MakeWord(wire::kTagRefZero, 0, r.frame_zero),
                           wire::MakeWord(wire::kTagRefFull, 0, r.frame_full)})
            script.data.push_back(w);
    FakeServer server(script);
    ASSERT_NE(server.port(), 0);
    Module m;
    ASSERT_EQ(OVIX27_Open(&m.d, kLoopback, server.port(), "", 3), 0);
    ASSERT_EQ(OVIX27_GetConfig(&m.d), 0);
    // Sends back the settings that GetConfig has just read from the server, so they need no
    // filling in here.
    ASSERT_EQ(OVIX27_SetADC(&m.d), 0);
    ASSERT_EQ(OVIX27_Calibrate(&m.d), r.calibrate);
    // The rows with a bad calibration end here. The library must drop the connection and not go on
    // with references it has refused.
    if (r.calibrate != 0) {
        EXPECT_TRUE(server.ClientLeft()) << "a bad reply ends the connection";
        EXPECT_EQ(OVIX27_Start(&m.d), wire::kModNotOpen);
        return;
    }
    ASSERT_EQ(OVIX27_Start(&m.d), 0);
    std::vector<uint32_t> data(3 * kFrames), aux(3 * kFrames);
    ASSERT_EQ(OVIX27_Recv(&m.d, data.data(), aux.data(), 3 * kFrames, 2000), 3 * kFrames);
    // -99 lies outside the ±10 V range, so a place that still holds it was not written.
    std::vector<double> v(kFrames, -99);
    int32_t count = 3 * kFrames;
    ASSERT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), &count, 1, 1), r.init);
    if (r.init == 0) {
        // In CalibrationOffsetAndGain the sample lies half the nominal span above zero and the
        // calibrated span is 0.95 of nominal, so mode 1 gives 10 * 0.5 / 0.95, about 5.26 V, where
        // the frame's own references give 5 V. The min follows the clipping at full scale.
        const double by_calibration = 10.0 * (sample - r.cal_zero) / (double(r.cal_full) - r.cal_zero);
        EXPECT_NEAR(v[0], std::min(10.0, by_calibration), 1e-9) << "the accepted calibration is used";
    }
    // Count and values are both set afresh, because the conversion in mode 1 has overwritten them.
    count = 3 * kFrames;
    std::fill(v.begin(), v.end(), -99);
    ASSERT_EQ(OVIX27_ProcessData(&m.d, data.data(), v.data(), &count, 2, 1), r.autom);
    if (r.autom == 0) {
        EXPECT_NEAR(v[kFrames / 2], 5.0, 1e-6);
    } else {
        EXPECT_EQ(v[0], -99) << "nothing written";
    }
}

constexpr int32_t kNom = wire::kNominalFullCode;

// A span may differ from nominal by a tenth. The TooSmall and TooLarge rows go one code beyond
// that, and CalibrationAtTheBounds sits exactly on it and passes. The two rows outside the range
// keep the nominal span, so their position alone is wrong. The Frame rows have a good calibration,
// so just mode 2 refuses them.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleLibBadReply,
    ::testing::Values(
        BadReply{"WholeRangeCalibration", wire::kMinCode, wire::kMaxCode, 0, kNom, wire::kModProtocol, 0, 0},
        BadReply{"CalibrationZeroBelowRange", wire::kMinCode - 1, wire::kMinCode - 1 + kNom, 0, kNom, wire::kModProtocol, 0, 0},
        BadReply{"CalibrationFullAboveRange", wire::kMaxCode + 1 - kNom, wire::kMaxCode + 1, 0, kNom, wire::kModProtocol, 0, 0},
        BadReply{"CalibrationSpanTooSmall", 0, kNom - kNom / 10 - 1, 0, kNom, wire::kModProtocol, 0, 0},
        BadReply{"CalibrationSpanTooLarge", 0, kNom + kNom / 10 + 1, 0, kNom, wire::kModProtocol, 0, 0},
        BadReply{"CalibrationNegative", kNom, 0, 0, kNom, wire::kModProtocol, 0, 0},
        BadReply{"CalibrationAtTheBounds", -300000, -300000 + kNom + kNom / 10, 0, kNom, 0, 0, 0},
        BadReply{"CalibrationOffsetAndGain", 2000, 2000 + kNom - kNom / 20, 2000, 2000 + kNom, 0, 0, 0},
        BadReply{"FrameSpanTooSmall", 0, kNom, 100, 100 + kNom - kNom / 10 - 1, 0, 0, wire::kModBadData},
        BadReply{"FrameSpanTooLarge", 0, kNom, -100, -100 + kNom + kNom / 10 + 1, 0, 0, wire::kModBadData},
        BadReply{"FrameWholeRange", 0, kNom, wire::kMinCode, wire::kMaxCode, 0, 0, wire::kModBadData},
        BadReply{"FrameReferencesSwapped", 0, kNom, kNom, 0, 0, 0, wire::kModBadData}),
    [](const ::testing::TestParamInfo<BadReply> &i) { return std::string(i.param.name); });

TEST(ModuleLib, GetConfigWithSettingsNoModuleHoldsEndsTheConnection)
{
    // The plus turns each lambda into a plain function pointer, which gives the list one common
    // type to loop over.
    for (auto broken : {+[](wire::AdcSettings &a) { a.count = 0; }, +[](wire::AdcSettings &a) { a.count = 17; },
                        +[](wire::AdcSettings &a) { a.divider = 1; }, +[](wire::AdcSettings &a) { a.sync = 3; },
                        +[](wire::AdcSettings &a) { a.channels[0].range = 3; }}) {
        FakeServer::Script script;
        script.config = OneChannel();
        broken(script.config);
        // A new server for each round, as it serves one client. The Module is declared after it
        // and so destroyed first, which closes the client's end before the server is stopped.
        FakeServer server(script);
        Module m;
        ASSERT_EQ(OVIX27_Open(&m.d, kLoopback, server.port(), "", 3), 0);
        // Compared after the refused reply, to show that no part of the bad settings reached the
        // record.
        const int32_t lch_before = m.d.LChCount;
        EXPECT_EQ(OVIX27_GetConfig(&m.d), wire::kModProtocol);
        EXPECT_EQ(m.d.LChCount, lch_before) << "the record keeps its settings";
        EXPECT_TRUE(server.ClientLeft());
        EXPECT_EQ(OVIX27_GetConfig(&m.d), wire::kModNotOpen);
    }
    // The control: the same server with unbroken settings must be accepted, so the refusals above
    // come from the field that was changed.
    FakeServer::Script good;
    good.config = OneChannel();
    FakeServer server(good);
    Module m;
    ASSERT_EQ(OVIX27_Open(&m.d, kLoopback, server.port(), "", 3), 0);
    EXPECT_EQ(OVIX27_GetConfig(&m.d), 0) << "the fake's own settings are good";
    EXPECT_EQ(m.d.LChCount, 1);
}

TEST(ModuleLib, InitOfACopiedRecordLeavesTheOriginalWorking)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Module a;
    ASSERT_EQ(OVIX27_Open(&a.d, kLoopback, sim.port(), "", 3), 0);
    // A plain copy carries along whatever ties a to its connection. Init and Close on the copy
    // must not act on that, or a would lose its socket.
    ModuleDescriptor b = a.d;
    EXPECT_EQ(OVIX27_Init(&b), 0);
    EXPECT_EQ(OVIX27_GetConfig(&b), wire::kModNotOpen) << "b is new";
    EXPECT_EQ(OVIX27_Close(&b), 0);
    // Asked after b was closed, and followed by a full start and a receive, to show that the
    // connection still works and not just that the record looks open.
    ASSERT_EQ(OVIX27_GetConfig(&a.d), 0) << "a keeps its connection";
    ASSERT_EQ(Configure(a.d, {{0, 0, 0}}, 8), 0);
    ASSERT_EQ(OVIX27_Start(&a.d), 0);
    std::vector<uint32_t> data(300), aux(300);
    EXPECT_GT(OVIX27_Recv(&a.d, data.data(), aux.data(), 300, 2000), 0);
}

TEST(ModuleLib, InitFillsARecordNeverWritten)
{
    // Memory as it comes: under memcheck, a read of it would be reported.
    std::unique_ptr<ModuleDescriptor> d(static_cast<ModuleDescriptor *>(::operator new(sizeof(ModuleDescriptor))));
    ASSERT_EQ(OVIX27_Init(d.get()), 0);
    // Init fills in a usable default of its own: one channel, divider 8, sync mode 1. All sixteen
    // channel entries are set, the last with input 15, though just one is counted.
    EXPECT_EQ(d->LChCount, 1);
    EXPECT_EQ(d->FreqDivider, 8);
    EXPECT_EQ(d->SyncMode, 1);
    EXPECT_EQ(d->FrameLength, 0);
    EXPECT_EQ(d->LChannels[15].Data[1], 15);
    EXPECT_EQ(OVIX27_GetConfig(d.get()), wire::kModNotOpen);
    EXPECT_EQ(OVIX27_Close(d.get()), 0);
}

TEST(ModuleLib, InitWhileOpenForgetsTheBindingUntilItsConnectionIsGone)
{
    // Taken before any connection is made, so at the end it is the number to return to.
    const int descriptors = OpenDescriptors();
    {
        SimProcess sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        Module m, other;
        ASSERT_EQ(OVIX27_Open(&m.d, kLoopback, sim.port(), "", 3), 0);
        // Init on an open record cuts the record loose but does not close the socket. The checks
        // below see both sides: the record says not open, while the server still holds the slot
        // and one more descriptor is in use.
        EXPECT_EQ(OVIX27_Init(&m.d), 0);
        EXPECT_EQ(OVIX27_GetConfig(&m.d), wire::kModNotOpen);
        EXPECT_EQ(OVIX27_Open(&other.d, kLoopback, sim.port(), "", 3), wire::kModBusy)
            << "the server still serves the forgotten binding";
        EXPECT_EQ(OpenDescriptors(), descriptors + 1);
        // Ends the server in an orderly way, which closes its side of the forgotten connection.
        EXPECT_EQ(sim.Terminate(), 0);
    }
    // The server has closed its end: the next Open releases the binding.
    int now = -1;
    // The end of the connection may take a moment to arrive, so Open is tried for up to about two
    // seconds. It goes to a dead port because it need not succeed: the release happens even when
    // the Open itself is refused.
    for (int i = 0; i < 100 && now != descriptors; ++i) {
        Module m;
        EXPECT_EQ(OVIX27_Open(&m.d, kLoopback, ovix::test::DeadPort(), "", 3), wire::kModRefused);
        now = OpenDescriptors();
        if (now != descriptors)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(now, descriptors);
}
