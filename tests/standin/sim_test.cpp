// The simulator as a process, spoken to over raw loopback sockets.
#include "client.h"
#include "codes.h"
#include "sim_process.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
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
    void Send(const std::vector<uint8_t> &b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    void Request(uint8_t type, std::vector<uint8_t> payload = {}, uint32_t id = 1)
    {
        std::vector<uint8_t> b;
        AppendMessage(b, type, id, payload.data(), payload.size());
        Send(b);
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
                      FlagCase{"NegativeNoise", {"--noise", "-1"}, 2}),
    [](const ::testing::TestParamInfo<FlagCase> &i) { return std::string(i.param.name); });
