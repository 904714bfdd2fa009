// The simulator as a process, spoken to over raw loopback sockets.
#include "OVIX27API.h"
#include "OVIXAPI.h"
#include "client.h"
#include "codes.h"
#include "crate_state.h"
#include "sim_process.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ovix;
using namespace ovix::wire;
using ovix::test::SimProcess;

namespace {

// A plain socket: sends any bytes, reads messages with the real parser.
class Raw {
public:
    explicit Raw(uint16_t port, int rcvbuf = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    ~Raw() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void Send(const std::vector<uint8_t> &b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    void Request(uint8_t type, std::vector<uint8_t> payload = {}, uint32_t id = 1)
    {
        std::vector<uint8_t> b;
        ASSERT_TRUE(AppendMessage(b, type, id, payload.data(), payload.size()));
        Send(b);
    }
    // Takes what has arrived without waiting; false at the end of the stream.
    bool Take()
    {
        uint8_t chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            buf_.insert(buf_.end(), chunk, chunk + n);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    // The next whole message among those taken, without waiting.
    bool Pop(Message *m)
    {
        if (consumed_) {
            buf_.erase(buf_.begin(), buf_.begin() + long(consumed_));
            consumed_ = 0;
        }
        if (ParseMessage(Direction::kToClient, buf_.data(), buf_.size(), m) != ParseResult::kOk)
            return false;
        consumed_ = m->size;
        return true;
    }
    // True when the server closed its end within bound_ms, reading past
    // anything it sent first.
    bool ClosedWithin(int bound_ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return false;
            uint8_t chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return true;
        }
    }
    // The next message, or false at the end of the stream or after bound_ms.
    bool Next(Message *m, int bound_ms = 5000)
    {
        for (;;) {
            if (consumed_) {
                buf_.erase(buf_.begin(), buf_.begin() + long(consumed_));
                consumed_ = 0;
            }
            const ParseResult r = ParseMessage(Direction::kToClient, buf_.data(), buf_.size(), m);
            if (r == ParseResult::kOk) {
                consumed_ = m->size;
                return true;
            }
            EXPECT_EQ(r, ParseResult::kNeedMore) << "the server sent a malformed message";
            if (r != ParseResult::kNeedMore)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, bound_ms) <= 0)
                return false;
            uint8_t chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buf_.insert(buf_.end(), chunk, chunk + n);
        }
    }
    // The reply to a request, skipping data.
    bool Reply(Message *m)
    {
        while (Next(m))
            if (m->type != kData)
                return true;
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::vector<uint8_t> buf_;
    size_t consumed_ = 0;
};

std::vector<uint8_t> OpenPayload(int slot)
{
    std::vector<uint8_t> p(kSerialSize + 4, 0);
    p[kSerialSize] = uint8_t(slot);
    return p;
}

std::vector<uint8_t> OpenPayload(const std::string &serial, int slot)
{
    std::vector<uint8_t> p = OpenPayload(slot);
    std::copy(serial.begin(), serial.end(), p.begin());
    return p;
}

std::vector<uint8_t> AdcPayload(uint32_t divider, std::vector<Channel> channels)
{
    AdcSettings s;
    s.count = uint32_t(channels.size());
    s.divider = divider;
    s.sync = kSyncInternal;
    for (size_t i = 0; i < channels.size(); ++i)
        s.channels[i] = channels[i];
    std::vector<uint8_t> p(kAdcSettingsSize);
    EncodeAdc(s, p.data());
    return p;
}

std::vector<uint8_t> Header(uint16_t magic, uint8_t version, uint8_t type, uint32_t length)
{
    std::vector<uint8_t> b(kHeaderSize, 0);
    Put16(b.data(), magic);
    b[2] = version;
    b[3] = type;
    Put32(b.data() + 4, length);
    return b;
}

}  // namespace

struct BadMessage {
    const char *name;
    std::vector<uint8_t> bytes;
};

class SimMalformed : public ::testing::TestWithParam<BadMessage> {};

TEST_P(SimMalformed, EndsThatConnectionAndServesTheOthers)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Raw good(sim.port()), bad(sim.port());
    ASSERT_TRUE(good.connected() && bad.connected());
    bad.Send(GetParam().bytes);
    Message m;
    ASSERT_TRUE(bad.Next(&m));
    EXPECT_EQ(m.type, kBye);
    EXPECT_EQ(int32_t(Get32(m.payload)), kModProtocol);
    EXPECT_FALSE(bad.Next(&m)) << "the connection ends after the farewell";

    good.Request(kHello);
    ASSERT_TRUE(good.Reply(&m));
    EXPECT_EQ(m.type, kHello | kReplyBit);
    EXPECT_EQ(ReplyStatus(m), kOk);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimMalformed,
    ::testing::Values(BadMessage{"BadMagic", Header(0x1234, kVersion, kHello, 0)},
                      BadMessage{"BadVersion", Header(kMagic, 9, kHello, 0)},
                      BadMessage{"UnknownType", Header(kMagic, kVersion, 0x33, 0)},
                      BadMessage{"ReplyType", Header(kMagic, kVersion, kHello | kReplyBit, 4)},
                      BadMessage{"Oversized", Header(kMagic, kVersion, kSetAdc, 0x7FFFFFFF)},
                      BadMessage{"LengthNotItsType", Header(kMagic, kVersion, kSetAdc, 63)}),
    [](const ::testing::TestParamInfo<BadMessage> &i) { return std::string(i.param.name); });

TEST(Sim, TruncatedMessageThenHangUpLeavesTheServerServing)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    {
        Raw r(sim.port());
        std::vector<uint8_t> b = Header(kMagic, kVersion, kSetAdc, uint32_t(kAdcSettingsSize));
        b.resize(b.size() + 10);
        r.Send(b);
    }
    Raw next(sim.port());
    next.Request(kListCrates);
    Message m;
    ASSERT_TRUE(next.Reply(&m));
    EXPECT_EQ(ReplyStatus(m), kOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ReplyBody(m))), "OVX-0001");
}

TEST(Sim, ClientThatStopsReadingIsCutOffNotBuffered)
{
    SimProcess sim({"--send-queue", "4096", "--small-socket-buffer"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Raw r(sim.port(), 4096);
    Message m;
    r.Request(kOpen, OpenPayload(3), 1);
    ASSERT_TRUE(r.Reply(&m));
    ASSERT_EQ(ReplyStatus(m), kOk);
    r.Request(kSetAdc, AdcPayload(2, {{kModeU, 0, 0}}), 2);
    ASSERT_TRUE(r.Reply(&m));
    ASSERT_EQ(ReplyStatus(m), kOk);
    r.Request(kStart, {}, 3);
    ASSERT_TRUE(r.Reply(&m));
    ASSERT_EQ(ReplyStatus(m), kOk);
    // 16 KB/s against some tens of KB of buffers: far behind within seconds.
    // The module comes free the moment the server cuts the client off.
    bool freed = false;
    for (int i = 0; i < 60 && !freed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Raw probe(sim.port());
        probe.Request(kOpen, OpenPayload(3));
        Message pm;
        freed = probe.Reply(&pm) && ReplyStatus(pm) == kOk;
    }
    ASSERT_TRUE(freed);
    bool bye = false;
    uint64_t expected = 0;
    while (r.Next(&m, 10000)) {
        if (m.type == kData) {
            EXPECT_EQ(Get64(m.payload), expected) << "the blocks before the cut stay whole";
            expected += (m.length - kDataHeadSize) / 4;
        } else if (m.type == kBye) {
            EXPECT_EQ(int32_t(Get32(m.payload)), kModFellBehind);
            bye = true;
        }
    }
    EXPECT_TRUE(bye);
    EXPECT_LT(expected, 30u * 4000u) << "the server stopped queueing once the client fell behind";
}

TEST(Sim, SlaveWordsFlowOnlyWhileAMasterRuns)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Raw slave(sim.port()), master(sim.port());
    Message m;
    AdcSettings s;
    s.count = 1;
    s.divider = 8;
    s.sync = kSyncSlave;
    std::vector<uint8_t> p(kAdcSettingsSize);
    EncodeAdc(s, p.data());
    slave.Request(kOpen, OpenPayload(3));
    ASSERT_TRUE(slave.Reply(&m) && ReplyStatus(m) == kOk);
    slave.Request(kSetAdc, p);
    ASSERT_TRUE(slave.Reply(&m) && ReplyStatus(m) == kOk);
    slave.Request(kStart);
    ASSERT_TRUE(slave.Reply(&m) && ReplyStatus(m) == kOk);
    EXPECT_FALSE(slave.Next(&m, 500)) << "a slave alone sends nothing";

    s.sync = kSyncMaster;
    EncodeAdc(s, p.data());
    master.Request(kOpen, OpenPayload(7));
    ASSERT_TRUE(master.Reply(&m) && ReplyStatus(m) == kOk);
    master.Request(kSetAdc, p);
    ASSERT_TRUE(master.Reply(&m) && ReplyStatus(m) == kOk);
    master.Request(kStart);
    ASSERT_TRUE(master.Reply(&m) && ReplyStatus(m) == kOk);
    ASSERT_TRUE(slave.Next(&m, 5000));
    EXPECT_EQ(m.type, kData);
    EXPECT_EQ(Get64(m.payload), 0u);
}

TEST(Sim, StopSignalEndsItCleanly)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SimProcess sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        Raw r(sim.port());
        r.Request(kOpen, OpenPayload(3));
        Message m;
        ASSERT_TRUE(r.Reply(&m));
        EXPECT_EQ(sim.Terminate(sig), 0);
    }
}

struct FlagCase {
    const char *name;
    std::vector<std::string> args;
    int exit_code;
};

class SimFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SimFlags, BadFlagsExitWithTwo)
{
    std::string out;
    EXPECT_EQ(ovix::test::RunSim(GetParam().args, &out), GetParam().exit_code) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimFlags,
    ::testing::Values(FlagCase{"Help", {"--help"}, 0},
                      FlagCase{"Unknown", {"--bogus"}, 2},
                      FlagCase{"PortTooBig", {"--port", "70000"}, 2},
                      FlagCase{"PortMissing", {"--port"}, 2},
                      FlagCase{"FailPositiveCode", {"--fail", "open=5"}, 2},
                      FlagCase{"FailUnknownOp", {"--fail", "dance=-2001"}, 2},
                      FlagCase{"StallUnknownOp", {"--stall", "nothing"}, 2},
                      FlagCase{"CrateSerialTooLong", {"--crate", "ABCDEFGHIJKLMNOPQ"}, 2},
                      FlagCase{"CrateBadSlot", {"--crate", "C1:17=ovix27"}, 2},
                      FlagCase{"InputOutOfRange", {"--input", "17=dc:1"}, 2},
                      FlagCase{"InputBadShape", {"--input", "3=square:1"}, 2},
                      FlagCase{"NegativeNoise", {"--noise", "-1"}, 2},
                      FlagCase{"MaxClientsZero", {"--max-clients", "0"}, 2},
                      FlagCase{"MaxClientsNotANumber", {"--max-clients", "many"}, 2},
                      FlagCase{"IdleTimeoutZero", {"--idle-timeout", "0"}, 2},
                      FlagCase{"MaxBehindNegative", {"--max-behind", "-1"}, 2},
                      FlagCase{"MaxBehindBelowTheWordsHeldBack", {"--max-behind", "0.001"}, 2},
                      FlagCase{"MaxBehindJustBelowItsBound", {"--max-behind", "0.49"}, 2},
                      FlagCase{"MaxBehindMissing", {"--max-behind"}, 2}),
    [](const ::testing::TestParamInfo<FlagCase> &i) { return std::string(i.param.name); });

namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point t0)
{
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Opens a module, sets one channel at the divider and starts its stream.
void StartStream(Raw &r, const std::vector<uint8_t> &open, uint32_t divider)
{
    Message m;
    r.Request(kOpen, open, 1);
    ASSERT_TRUE(r.Reply(&m));
    ASSERT_EQ(ReplyStatus(m), kOk);
    r.Request(kSetAdc, AdcPayload(divider, {{kModeU, 0, 0}}), 2);
    ASSERT_TRUE(r.Reply(&m));
    ASSERT_EQ(ReplyStatus(m), kOk);
    r.Request(kStart, {}, 3);
    ASSERT_TRUE(r.Reply(&m));
    ASSERT_EQ(ReplyStatus(m), kOk);
}

// A crate library record pointed at a test's simulator.
CrateConnection CrateRecord(uint16_t port)
{
    CrateConnection c;
    std::memset(&c, 0, sizeof c);
    OVIX_Init(&c);
    crate::SetEndpoint(&c, 0x7F000001, port);
    return c;
}

std::vector<std::unique_ptr<Raw>> Connections(uint16_t port, int n)
{
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < n; ++i) {
        held.push_back(std::make_unique<Raw>(port));
        EXPECT_TRUE(held.back()->connected()) << i;
    }
    return held;
}

}  // namespace

// A ThreadSanitizer build runs the simulator many times slower than it
// runs for anyone: it streams a quarter of the lab there, so the pace it is
// held to still says something about it.
#if defined(OVIX_THREAD_SANITIZER)
constexpr int kPaceCrates = 4;
#else
constexpr int kPaceCrates = 16;
#endif

// 16 crates of 16 modules (4 crates under ThreadSanitizer), each streamed
// to its own client at divider 2, all from the one poll() loop. Each client's word rate is taken between
// two block arrivals about eight seconds apart: the words a block completes
// are those owed at the server's tick, so only a block's delay on its way
// blurs the measure. Of the arrivals in the second after the warm-up and in
// the last second, the least delayed of each is used (the one furthest
// ahead of the nominal pace), so a moment in which this process was not
// scheduled does not count. A few ms against eight seconds resolve 0.1 %
// with room to spare, while a server that cannot keep 256 streams on pace
// falls behind by far more than that within seconds.
TEST(SimClients, TwoHundredFiftySixStreamsStayOnPace)
{
    std::vector<std::string> args;
    for (int k = 1; k <= kPaceCrates; ++k) {
        std::string crate = "C" + std::to_string(k) + ":";
        for (int s = 1; s <= 16; ++s)
            crate += std::to_string(s) + "=ovix27" + (s < 16 ? "," : "");
        args.push_back("--crate");
        args.push_back(crate);
    }
    SimProcess sim(args);
    ASSERT_TRUE(sim.ok()) << sim.error();
    constexpr uint32_t kDivider = 2;
    constexpr double kWarmUp = 1.0, kRun = 10.0;
    std::vector<std::unique_ptr<Raw>> clients;
    for (int k = 1; k <= kPaceCrates; ++k)
        for (int s = 1; s <= 16; ++s) {
            clients.push_back(std::make_unique<Raw>(sim.port()));
            ASSERT_TRUE(clients.back()->connected());
            ASSERT_NO_FATAL_FAILURE(StartStream(*clients.back(), OpenPayload("C" + std::to_string(k), s), kDivider));
        }
    const double want = 8000.0 / kDivider;
    struct Arrival {
        double t = -1;
        uint64_t words = 0;
        double Lead(double rate) const { return double(words) - rate * t; }
    };
    struct Pace {
        uint64_t next = 0;  // stream index the next block must begin with
        Arrival first, last;
    };
    std::vector<Pace> pace(clients.size());
    std::vector<pollfd> fds;
    for (auto &c : clients)
        fds.push_back(pollfd{c->fd(), POLLIN, 0});
    const auto t0 = SteadyClock::now();
    while (SecondsSince(t0) < kRun) {
        ASSERT_GT(::poll(fds.data(), fds.size(), 1000), 0) << "no client got words for a second";
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ASSERT_TRUE(clients[i]->Take()) << "client " << i << " lost its connection";
            const double t = SecondsSince(t0);
            Message m;
            bool got = false;
            while (clients[i]->Pop(&m)) {
                ASSERT_EQ(m.type, kData) << "client " << i;
                ASSERT_EQ(Get64(m.payload), pace[i].next) << "client " << i << ": the stream has a gap";
                pace[i].next += (m.length - kDataHeadSize) / 4;
                got = true;
            }
            if (!got || t < kWarmUp)
                continue;
            const Arrival a{t, pace[i].next};
            Arrival &best = t < kWarmUp + 1.0 ? pace[i].first : pace[i].last;
            if (t >= kWarmUp + 1.0 && t < kRun - 1.0)
                continue;
            if (best.t < 0 || a.Lead(want) > best.Lead(want))
                best = a;
        }
    }
    double worst = 0;
    for (size_t i = 0; i < pace.size(); ++i) {
        const Pace &p = pace[i];
        ASSERT_GT(p.last.t - p.first.t, kRun - kWarmUp - 3.0) << "client " << i;
        const double rate = double(p.last.words - p.first.words) / (p.last.t - p.first.t);
        worst = std::max(worst, std::abs(rate - want) / want);
        EXPECT_NEAR(rate, want, want * 0.001) << "client " << i << " (crate " << i / 16 + 1 << ", slot " << i % 16 + 1
                                              << ")";
    }
    RecordProperty("worst_rate_error_ppm", int(worst * 1e6));
}

// The limit's first refused connection hears why at once, from either
// library, and a place that comes free serves the next one.
TEST(SimClients, ConnectionBeyondTheLimitIsRefusedAtOnce)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::vector<std::unique_ptr<Raw>> held = Connections(sim.port(), 256);
    Message m;
    held.back()->Request(kHello);
    ASSERT_TRUE(held.back()->Reply(&m)) << "the 256th is served";
    EXPECT_EQ(ReplyStatus(m), kOk);

    Raw raw(sim.port());
    ASSERT_TRUE(raw.Next(&m, 1000)) << "the refusal comes unasked";
    ASSERT_EQ(m.type, kBye);
    EXPECT_EQ(int32_t(Get32(m.payload)), kModServerFull);
    EXPECT_EQ(Get32(m.payload + 4), 256u);
    EXPECT_TRUE(raw.ClosedWithin(3000));

    // Each library keeps its own copy of the wire code, so the limit the
    // text names is the one the module library itself was refused with.
    auto t0 = SteadyClock::now();
    ModuleDescriptor d;
    OVIX27_Init(&d);
    EXPECT_EQ(OVIX27_Open(&d, 0x7F000001, sim.port(), "", 3), kModServerFull);
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_STREQ(OVIX27_GetErrorString(kModServerFull), "the crate server is serving its maximum of 256 clients");
    EXPECT_STREQ(OVIX27_GetErrorString(kCrateServerFull), "the crate server is serving its maximum of 256 clients");

    t0 = SteadyClock::now();
    CrateConnection c = CrateRecord(sim.port());
    EXPECT_EQ(OVIX_Open(&c), kCrateServerFull);
    EXPECT_LT(SecondsSince(t0), 1.0);
    uint8_t list[kCrateListSize];
    EXPECT_EQ(OVIX_GetCrates(&c, list), kCrateNotOpen) << "a refused record is left closed";

    held.pop_back();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        served = OVIX27_Open(&d, 0x7F000001, sim.port(), "", 3) == kOk;
    }
    EXPECT_TRUE(served) << "a place that came free serves the next client";
    OVIX27_Close(&d);
}

// Whether process pid has stopped (state T), waiting up to 2 s for it.
bool Stopped(pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// With all places but one held, a client that closes and another that
// connects while the server is busy elsewhere (stopped here, so both wait
// for the same poll round): the newcomer is served, since the server takes
// the hang-up before it looks at the new connection. A scan that opens a
// crate connection after another meets this whenever the machine is busy.
TEST(SimClients, ClosedClientNoLongerCountsAgainstTheLimit)
{
    SimProcess sim({"--max-clients", "16"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::vector<std::unique_ptr<Raw>> held = Connections(sim.port(), 15);
    Message m;
    for (int round = 0; round < 3; ++round) {
        auto last = std::make_unique<Raw>(sim.port());
        last->Request(kHello);
        ASSERT_TRUE(last->Reply(&m)) << "round " << round << ": the 16th is served";
        ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
        ASSERT_TRUE(Stopped(sim.pid())) << "round " << round;
        last.reset();
        Raw next(sim.port());
        ASSERT_TRUE(next.connected());
        next.Request(kHello);
        ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);
        ASSERT_TRUE(next.Next(&m, 3000)) << "round " << round;
        EXPECT_EQ(m.type, kHello | kReplyBit) << "round " << round << ": refused although a place came free";
    }
}

struct HeldCase {
    const char *name;
    std::vector<std::string> args;
    int32_t expect;  // of the crate list asked past 300 idle connections
    ovix::test::FileLimits limits;
};

class SimHeld : public ::testing::TestWithParam<HeldCase> {};

// However many connections sit idle, a new one is answered or refused at
// once: never left to the 3 s reply time-out.
TEST_P(SimHeld, CrateListPastThreeHundredIdleConnections)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 512)
        GTEST_SKIP() << "the hard limit of open files is " << own.rlim_max;
    SimProcess sim(GetParam().args, GetParam().limits);
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::vector<std::unique_ptr<Raw>> held = Connections(sim.port(), 300);
    const auto t0 = SteadyClock::now();
    CrateConnection c = CrateRecord(sim.port());
    int32_t status = OVIX_Open(&c);
    uint8_t list[kCrateListSize];
    if (status == kOk)
        status = OVIX_GetCrates(&c, list);
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(status, GetParam().expect);
    if (status == kOk) {
        EXPECT_STREQ(reinterpret_cast<const char *>(list), "OVX-0001");
    }
    OVIX_Close(&c);
}

INSTANTIATE_TEST_SUITE_P(Table, SimHeld,
                         ::testing::Values(HeldCase{"DefaultLimitRefuses", {}, kCrateServerFull, {}},
                                           HeldCase{"LimitAboveAnswers", {"--max-clients", "400"}, kOk, {}},
                                           // Started with too few descriptors, it takes what the hard limit allows.
                                           HeldCase{"LowSoftFileLimitIsRaised", {"--max-clients", "400"}, kOk, {128, 0}}),
                         [](const ::testing::TestParamInfo<HeldCase> &i) { return std::string(i.param.name); });

double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Out of descriptors, the server leaves further connections in the backlog
// and looks again later instead of spinning on the listener; once some are
// closed it serves again.
TEST(SimClients, OutOfDescriptorsItWaitsWithoutSpinning)
{
    SimProcess sim({}, {64, 64});
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::vector<std::unique_ptr<Raw>> held = Connections(sim.port(), 100);
    Message m;
    held.back()->Request(kHello);
    EXPECT_FALSE(held.back()->Next(&m, 300)) << "a connection past the descriptors waits in the backlog";
    const double cpu0 = ProcessCpuSeconds(sim.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(ProcessCpuSeconds(sim.pid()) - cpu0, 0.3) << "the server spins while out of descriptors";
    held.clear();
    CrateConnection c = CrateRecord(sim.port());
    int32_t status = OVIX_Open(&c);
    uint8_t list[kCrateListSize];
    if (status == kOk)
        status = OVIX_GetCrates(&c, list);
    EXPECT_EQ(status, kOk);
    OVIX_Close(&c);
}

TEST(SimClients, IdleConnectionWithoutAModuleIsClosed)
{
    SimProcess sim({"--idle-timeout", "1"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Raw idle(sim.port()), asking(sim.port()), holding(sim.port());
    Message m;
    holding.Request(kOpen, OpenPayload(3));
    ASSERT_TRUE(holding.Reply(&m));
    ASSERT_EQ(ReplyStatus(m), kOk);
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        asking.Request(kHello);
        ASSERT_TRUE(asking.Reply(&m)) << "a client that keeps asking is kept";
    }
    EXPECT_TRUE(idle.ClosedWithin(1000)) << "an idle connection is closed after its time-out";
    EXPECT_GT(SecondsSince(t0), 1.0);
    holding.Request(kGetConfig);
    ASSERT_TRUE(holding.Reply(&m)) << "a client holding a module is kept however quiet";
    EXPECT_EQ(ReplyStatus(m), kOk);
}

// A client that stops reading loses its stream and its module once it is
// --max-behind of words behind, although the server's socket buffer could
// take minutes of them; a client that reads on keeps its stream.
TEST(SimStream, ClientThatStopsReadingLosesItsModuleWithinMaxBehind)
{
    constexpr double kMaxBehind = 1.0;
    SimProcess sim({"--max-behind", "1"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Raw stalled(sim.port(), 4096), reading(sim.port());
    ASSERT_NO_FATAL_FAILURE(StartStream(reading, OpenPayload(7), 2));
    ASSERT_NO_FATAL_FAILURE(StartStream(stalled, OpenPayload(3), 2));
    const auto t0 = SteadyClock::now();
    double freed_after = -1;
    uint64_t read_words = 0;
    Message m;
    while (SecondsSince(t0) < kMaxBehind + 3.0) {
        const auto until = SteadyClock::now() + std::chrono::milliseconds(100);
        while (SteadyClock::now() < until && reading.Next(&m, 100)) {
            ASSERT_EQ(m.type, kData) << "the reading client keeps its stream";
            read_words += (m.length - kDataHeadSize) / 4;
        }
        if (freed_after < 0) {
            Raw probe(sim.port());
            probe.Request(kOpen, OpenPayload(3));
            if (probe.Reply(&m) && ReplyStatus(m) == kOk)
                freed_after = SecondsSince(t0);
        }
    }
    ASSERT_GE(freed_after, 0) << "the module never came free";
    RecordProperty("freed_after_ms", int(freed_after * 1000));
    EXPECT_LT(freed_after, kMaxBehind + 1.0);
    EXPECT_GT(freed_after, kMaxBehind * 0.5) << "not before the client was behind";
    EXPECT_GT(read_words, uint64_t(3.5 * 4000));
    bool bye = false;
    while (stalled.Next(&m, 3000))
        bye = bye || (m.type == kBye && int32_t(Get32(m.payload)) == kModFellBehind);
    EXPECT_TRUE(bye) << "the farewell names the reason";
}

// Each request type on a connection without a module: those that need one
// are refused with "not open", the others are answered. A request type added
// to the wire without a row here fails.
TEST(SimRequests, ModuleRequestsNeedAnOpenModule)
{
    const std::map<uint8_t, bool> needs_module = {
        {kHello, false},    {kListCrates, false}, {kCrateModules, false}, {kOpen, false},   {kGetConfig, true},
        {kSetAdc, true},    {kCalibrate, true},   {kStart, true},         {kStop, true},
    };
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    for (int type = 0; type < 256; ++type) {
        if (RequestLength(uint8_t(type)) < 0)
            continue;
        const auto row = needs_module.find(uint8_t(type));
        ASSERT_NE(row, needs_module.end()) << "request type " << type << " has no row";
        std::vector<uint8_t> payload(static_cast<size_t>(RequestLength(uint8_t(type))));
        if (type == kOpen)
            payload = OpenPayload(3);
        if (type == kCrateModules) {
            payload = OpenPayload("OVX-0001", 0);
            payload.resize(kSerialSize);
        }
        if (type == kSetAdc)
            payload = AdcPayload(8, {{kModeU, 0, 0}});
        Raw r(sim.port());
        r.Request(uint8_t(type), payload);
        Message m;
        ASSERT_TRUE(r.Reply(&m)) << type;
        EXPECT_EQ(m.type, type | kReplyBit);
        if (row->second)
            EXPECT_EQ(ReplyStatus(m), kModNotOpen) << type;
        else
            EXPECT_EQ(ReplyStatus(m), kOk) << type;
    }
}

// A request the wire cannot carry fails before a byte leaves, so the
// connection stays in step; a library then closes it with its protocol code.
TEST(SimWireClient, RequestThatDoesNotFitIsRefusedBeforeSending)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    ClientConn conn;
    ASSERT_EQ(conn.Connect(0x7F000001, sim.port(), Clock::now() + std::chrono::seconds(3)), Fail::kNone);
    const std::vector<uint8_t> payload(kMaxPayload + 1);
    Message reply;
    int32_t bye = 0;
    const auto deadline = [] { return Clock::now() + std::chrono::seconds(3); };
    EXPECT_EQ(Call(conn, kOpen, payload.data(), kSerialSize, deadline(), &reply, &bye), Fail::kMalformed);
    EXPECT_EQ(Call(conn, kSetAdc, payload.data(), payload.size(), deadline(), &reply, &bye), Fail::kMalformed);
    EXPECT_EQ(Call(conn, kData, payload.data(), 12, deadline(), &reply, &bye), Fail::kMalformed);
    ASSERT_EQ(Call(conn, kListCrates, nullptr, 0, deadline(), &reply, &bye), Fail::kNone);
    EXPECT_EQ(ReplyStatus(reply), kOk);
}
