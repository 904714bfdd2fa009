// The crate library against the simulator on a free port.
#include "OVIXAPI.h"
#include "codes.h"
#include "crate_state.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

using namespace ovix;
using ovix::test::SimProcess;

namespace {

// After OVIX_Init, as a test points a record at its own simulator.
CrateConnection Record(uint16_t port)
{
    CrateConnection c;
    // The 0xCC fill plays the part of leftover memory, so a field that OVIX_Init left unwritten
    // would show up as garbage and not pass for zero by luck.
    std::memset(&c, 0xCC, sizeof c);
    OVIX_Init(&c);
    c.Options = 0;
    crate::SetEndpoint(&c, 0x7F000001, port);
    return c;
}

// Open file descriptors of this process: a binding holds one socket.
int OpenDescriptors()
{
    // If opendir fails, the loop body is skipped and the result is -1, which can't be mistaken for
    // a real count. Names starting with a dot are left out because "." and ".." are no
    // descriptors.
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (dirent *e = d ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n - 1;  // the directory stream's own
}

// Entry i covers bytes 16 * i to 16 * i + 15 of the 256-byte list, so i runs from 0 to 15. The
// length is given explicitly so that zero bytes stay in the string and comparisons check the
// padding too.
std::string Entry(const uint8_t *list, int i) { return std::string(reinterpret_cast<const char *>(list + 16 * i), 16); }

}  // namespace

TEST(CrateLib, InitWritesTheDefaultEndpointAndAnEmptySerial)
{
    CrateConnection c;
    std::memset(&c, 0xCC, sizeof c);
    OVIX_Init(&c);
    EXPECT_EQ(crate::EndpointAddress(&c), 0x7F000001u);
    EXPECT_EQ(crate::EndpointPort(&c), 11111);
    // 11111 is 0x2B67, so byte 4 must hold 0x67.
    EXPECT_EQ(c.LibraryHead[4], 11111 & 0xFF) << "port little-endian in bytes 4 and 5";
    EXPECT_EQ(c.Serial[0], '\0');
    EXPECT_EQ(c.Options, 0);
    EXPECT_EQ(OVIX_Close(&c), 0) << "closing a record never opened is fine";
}

TEST(CrateLib, ListsCratesAndTheModulesInTheirSlots)
{
    // Each argument is a serial, then slot=type pairs with slots counted from 1. The last crate
    // has no modules and a serial of exactly 16 characters, which fills its list entry and leaves
    // no room for a zero byte.
    SimProcess sim({"--crate", "OVX-0001:3=ovix27,7=ovix27,5=0x1A2B", "--crate", "ABCDEFGHIJKLMNO:16=ovix27",
                    "--crate", "ABCDEFGHIJKLMNOP"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    CrateConnection c = Record(sim.port());
    ASSERT_EQ(OVIX_Open(&c), 0);
    uint8_t list[256];
    ASSERT_EQ(OVIX_GetCrates(&c, list), 0);
    EXPECT_EQ(Entry(list, 0), std::string("OVX-0001\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(Entry(list, 1), std::string("ABCDEFGHIJKLMNO\0", 16)) << "15 characters and the zero byte";
    EXPECT_EQ(Entry(list, 2), "ABCDEFGHIJKLMNOP") << "an entry without a zero byte";
    // Entries past the third are unused; a space as first byte marks them, which is checked for
    // indexes 3 to 15.
    for (int i = 3; i < 16; ++i)
        EXPECT_EQ(list[16 * i], ' ') << i;

    uint16_t types[16];
    std::strcpy(c.Serial, "OVX-0001");
    ASSERT_EQ(OVIX_GetCrateModules(&c, types), 0);
    // Slot n is at index n - 1: slots 3 and 7 (ovix27) are types[2] and types[6], slot 5 (0x1A2B)
    // is types[4], and an empty slot reads 0.
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ(types[s], s == 2 || s == 6 ? 0x5D3A : s == 4 ? 0x1A2B : 0) << "slot " << s + 1;
    std::strcpy(c.Serial, "ABCDEFGHIJKLMNO");
    ASSERT_EQ(OVIX_GetCrateModules(&c, types), 0);
    EXPECT_EQ(types[15], 0x5D3A);

    std::strcpy(c.Serial, "NO-SUCH");
    EXPECT_EQ(OVIX_GetCrateModules(&c, types), wire::kCrateUnknownCrate);
    // memcpy puts in the 16 characters without a terminator; strcpy would write a seventeenth
    // byte. The list shows this crate, yet asking for its modules by that serial gives the
    // bad-serial code, not the unknown-crate one.
    std::memcpy(c.Serial, "ABCDEFGHIJKLMNOP", 16);
    EXPECT_EQ(OVIX_GetCrateModules(&c, types), wire::kCrateBadSerial);
    std::strcpy(c.Serial, "OVX-0001");
    EXPECT_EQ(OVIX_GetCrateModules(&c, types), 0) << "a refusal leaves the connection usable";
    EXPECT_EQ(OVIX_Close(&c), 0);
    EXPECT_EQ(OVIX_Close(&c), 0);
    EXPECT_EQ(OVIX_GetCrates(&c, list), wire::kCrateNotOpen);
}

TEST(CrateLib, ServerWithoutCratesListsOnlySpaces)
{
    SimProcess sim({"--no-crates"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    CrateConnection c = Record(sim.port());
    ASSERT_EQ(OVIX_Open(&c), 0);
    uint8_t list[256];
    // Zeroed first, so the spaces found below must have been written by the call.
    std::memset(list, 0, sizeof list);
    ASSERT_EQ(OVIX_GetCrates(&c, list), 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(list[16 * i], ' ');
    uint16_t types[16];
    EXPECT_EQ(OVIX_GetCrateModules(&c, types), wire::kCrateUnknownCrate);
    OVIX_Close(&c);
}

TEST(CrateLib, ArgumentsAndOrderOfCalls)
{
    uint8_t list[256];
    uint16_t types[16];
    EXPECT_EQ(OVIX_Init(nullptr), wire::kCrateNullArgument);
    EXPECT_EQ(OVIX_Open(nullptr), wire::kCrateNullArgument);
    EXPECT_EQ(OVIX_GetCrates(nullptr, list), wire::kCrateNullArgument);
    EXPECT_EQ(OVIX_Close(nullptr), wire::kCrateNullArgument);
    // This record is initialised but not open, so the two null-buffer checks below also fix the
    // order of tests: a null argument is reported ahead of kCrateNotOpen.
    CrateConnection c = Record(ovix::test::DeadPort());
    EXPECT_EQ(OVIX_GetCrates(&c, nullptr), wire::kCrateNullArgument);
    EXPECT_EQ(OVIX_GetCrateModules(&c, nullptr), wire::kCrateNullArgument);
    EXPECT_EQ(OVIX_GetCrates(&c, list), wire::kCrateNotOpen);
    EXPECT_EQ(OVIX_GetCrateModules(&c, types), wire::kCrateNotOpen);

    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    c = Record(sim.port());
    ASSERT_EQ(OVIX_Open(&c), 0);
    // A second open is refused without harming the first: the list call after it still succeeds.
    EXPECT_EQ(OVIX_Open(&c), wire::kCrateAlreadyOpen);
    EXPECT_EQ(OVIX_GetCrates(&c, list), 0);
    // Init again on an open record makes it new; it no longer reaches the connection.
    EXPECT_EQ(OVIX_Init(&c), 0);
    EXPECT_EQ(OVIX_GetCrates(&c, list), wire::kCrateNotOpen);
}

TEST(CrateLib, NoServerIsARefusalAndCloseAfterItIsSafe)
{
    CrateConnection c = Record(ovix::test::DeadPort());
    EXPECT_EQ(OVIX_Open(&c), wire::kCrateRefused);
    EXPECT_EQ(OVIX_Close(&c), 0);
    EXPECT_EQ(OVIX_Close(&c), 0);
}

// One row of the fault table. crates_status is compared only when the open succeeds, so rows whose
// open fails carry a 0 there that is not looked at. The name becomes part of the test's name, so
// googletest needs it unique and made of letters, digits and underscores.
struct CrateFault {
    const char *name;
    std::vector<std::string> args;
    int32_t open_status;
    int32_t crates_status;
};

class CrateLibFaults : public ::testing::TestWithParam<CrateFault> {};

TEST_P(CrateLibFaults, EachFaultGivesItsCodeWithinTheBound)
{
    const CrateFault &f = GetParam();
    SimProcess sim(f.args);
    ASSERT_TRUE(sim.ok()) << sim.error();
    CrateConnection c = Record(sim.port());
    // The clock runs over the open and the list call together, so the 10 second limit is for their
    // sum.
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t open = OVIX_Open(&c);
    EXPECT_EQ(open, f.open_status);
    if (open == 0) {
        uint8_t list[256];
        EXPECT_EQ(OVIX_GetCrates(&c, list), f.crates_status);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "never waits unbounded";
    EXPECT_EQ(OVIX_Close(&c), 0);
}

// The two stalls must end in kCrateNoAnswer by the library's own time limit. In the last row a
// status the library has no code for, -77, comes through unchanged in a refused reply.
INSTANTIATE_TEST_SUITE_P(
    Table, CrateLibFaults,
    ::testing::Values(CrateFault{"HelloStalls", {"--stall", "hello"}, wire::kCrateNoAnswer, 0},
                      CrateFault{"HelloRefused", {"--fail", "hello=-1011"}, wire::kCrateServerFailure, 0},
                      CrateFault{"ListStalls", {"--stall", "crates"}, 0, wire::kCrateNoAnswer},
                      CrateFault{"ListRefused", {"--fail", "crates=-1011"}, 0, wire::kCrateServerFailure},
                      CrateFault{"ListRefusedUnknownCode", {"--fail", "crates=-77"}, 0, -77}),
    [](const ::testing::TestParamInfo<CrateFault> &i) { return std::string(i.param.name); });

// A server that answers the hello, then meets the next request with a
// farewell of the given status and closes.
class FarewellServer {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. If a
    // step fails port_ stays 0, which the test checks. The socket is listening before the thread
    // starts, so a client may connect as soon as the constructor returns.
    explicit FarewellServer(int32_t status)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7F000001);
        socklen_t len = sizeof sa;
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(listen_, 1) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this, status] { Serve(status); });
    }
    ~FarewellServer()
    {
        ::shutdown(listen_, SHUT_RDWR);
        // The shutdown wakes an accept still waiting for a client. Joining before the close keeps
        // the descriptor valid while the thread may use it. With a client connected, the join also
        // waits for that client to close its end.
        thread_.join();
        ::close(listen_);
    }
    uint16_t port() const { return port_; }

private:
    // The next request's type and id, or false.
    static bool Request(int fd, uint8_t *type, uint32_t *id)
    {
        uint8_t head[wire::kHeaderSize];
        if (::recv(fd, head, sizeof head, MSG_WAITALL) != ssize_t(sizeof head))
            return false;
        // Bytes 4 to 7 of the header give the payload length. The payload is read and dropped so
        // that the next call starts at a header; an empty one skips recv, whose result of 0 would
        // look the same as a closed connection.
        std::vector<uint8_t> payload(wire::Get32(head + 4));
        if (!payload.empty() && ::recv(fd, payload.data(), payload.size(), MSG_WAITALL) != ssize_t(payload.size()))
            return false;
        *type = head[3];
        *id = wire::Get32(head + 8);
        return true;
    }
    void Serve(int32_t status)
    {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0)
            return;
        uint8_t type = 0;
        uint32_t id = 0;
        std::vector<uint8_t> out;
        uint8_t version[8] = {1, 0, 0, 0, 16, 0, 0, 0};  // version 1, 16 clients
        // The chain runs strictly in order: read the hello, answer it with its own type and id,
        // then wait for a second request. The farewell thus goes out while the client is waiting
        // for the reply to that request.
        if (Request(fd, &type, &id) && wire::AppendReply(out, type, id, 0, version, sizeof version) &&
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size()) && Request(fd, &type, &id)) {
            out.clear();
            if (wire::AppendBye(out, status))
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::shutdown(fd, SHUT_WR);
        uint8_t sink[256];
        // Reads until the client closes. Closing with unread input could reset the connection and
        // cost the client the farewell before it has read it.
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// The server says farewell with the module library's codes; the crate
// library reports each cause with its own.
TEST(CrateLib, FarewellComesBackInTheCrateLibrarysCodes)
{
    // A crate library code passes through as it is, while an unknown -77 becomes
    // kCrateConnectionLost, unlike the -77 in a refused reply, which is kept.
    const struct {
        int32_t farewell, reported;
    } cases[] = {
        {wire::kModServerFailure, wire::kCrateServerFailure},
        {wire::kModProtocol, wire::kCrateProtocol},
        {wire::kModFellBehind, wire::kCrateConnectionLost},
        {wire::kCrateServerFailure, wire::kCrateServerFailure},
        {-77, wire::kCrateConnectionLost},
    };
    for (const auto &c : cases) {
        FarewellServer server(c.farewell);
        ASSERT_NE(server.port(), 0);
        CrateConnection record = Record(server.port());
        ASSERT_EQ(OVIX_Open(&record), 0) << c.farewell;
        uint8_t list[256];
        EXPECT_EQ(OVIX_GetCrates(&record, list), c.reported) << "farewell " << c.farewell;
        // The cause is reported once; after it the record counts as not open.
        EXPECT_EQ(OVIX_GetCrates(&record, list), wire::kCrateNotOpen) << "farewell " << c.farewell;
        EXPECT_EQ(OVIX_Close(&record), 0);
    }
}

TEST(CrateLib, ServerGoneMeansConnectionLostThenNotOpen)
{
    auto sim = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim->ok()) << sim->error();
    CrateConnection c = Record(sim->port());
    ASSERT_EQ(OVIX_Open(&c), 0);
    sim->Kill();
    uint8_t list[256];
    EXPECT_EQ(OVIX_GetCrates(&c, list), wire::kCrateConnectionLost);
    EXPECT_EQ(OVIX_GetCrates(&c, list), wire::kCrateNotOpen);
    EXPECT_EQ(OVIX_Close(&c), 0);
}

TEST(CrateLib, InitOfACopiedRecordLeavesTheOriginalWorking)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    CrateConnection a = Record(sim.port());
    ASSERT_EQ(OVIX_Open(&a), 0);
    // The copy takes over whatever the record holds about its connection, so Init and Close on b
    // must not reach the connection that a still uses.
    CrateConnection b = a;
    EXPECT_EQ(OVIX_Init(&b), 0);
    EXPECT_EQ(crate::EndpointPort(&b), 11111);
    uint8_t list[256];
    EXPECT_EQ(OVIX_GetCrates(&b, list), wire::kCrateNotOpen) << "b is new";
    EXPECT_EQ(OVIX_Close(&b), 0);
    EXPECT_EQ(OVIX_GetCrates(&a, list), 0) << "a keeps its connection";
    EXPECT_EQ(OVIX_Close(&a), 0);
}

TEST(CrateLib, InitFillsARecordNeverWritten)
{
    // Memory as it comes: under memcheck, a read of it would be reported.
    std::unique_ptr<CrateConnection> c(static_cast<CrateConnection *>(::operator new(sizeof(CrateConnection))));
    // No fill here, unlike the other tests: memset would count as writing the bytes and hide a
    // read of them from memcheck.
    ASSERT_EQ(OVIX_Init(c.get()), 0);
    EXPECT_EQ(crate::EndpointAddress(c.get()), 0x7F000001u);
    EXPECT_EQ(crate::EndpointPort(c.get()), 11111);
    EXPECT_EQ(c->Serial[0], '\0');
    EXPECT_EQ(c->Options, 0);
    uint8_t list[256];
    EXPECT_EQ(OVIX_GetCrates(c.get(), list), wire::kCrateNotOpen);
    EXPECT_EQ(OVIX_Close(c.get()), 0);
}

TEST(CrateLib, InitWhileOpenForgetsTheBindingUntilItsConnectionIsGone)
{
    // Taken before the simulator starts, so the later counts compare with a state without any
    // binding.
    const int descriptors = OpenDescriptors();
    {
        SimProcess sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        CrateConnection c = Record(sim.port());
        ASSERT_EQ(OVIX_Open(&c), 0);
        EXPECT_EQ(OVIX_Init(&c), 0);
        // This open runs while the server is still up, so it must not release the forgotten
        // binding; only the socket of other goes away with its close.
        CrateConnection other = Record(sim.port());
        ASSERT_EQ(OVIX_Open(&other), 0);
        EXPECT_EQ(OVIX_Close(&other), 0);
        EXPECT_EQ(OpenDescriptors(), descriptors + 1) << "the forgotten binding still holds its socket";
        EXPECT_EQ(sim.Terminate(), 0);
    }
    // The server has closed its end: the next Open releases the binding.
    int now = -1;
    // The server's close may take a moment to be seen, hence up to 100 tries, 20 ms apart. The
    // dead port makes each Open fail, so it adds no socket of its own but still gives the library
    // its chance to release the old one.
    for (int i = 0; i < 100 && now != descriptors; ++i) {
        CrateConnection c = Record(ovix::test::DeadPort());
        EXPECT_EQ(OVIX_Open(&c), wire::kCrateRefused);
        now = OpenDescriptors();
        if (now != descriptors)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(now, descriptors);
}

TEST(CrateLibDefaultPort, InitReachesTheServerOnPort11111)
{
    SimProcess sim({"--port", "11111"});
    ASSERT_TRUE(sim.ok()) << "port 11111 is held by something else; this test needs it free ("
                          << sim.error() << ")";
    // Record is not used here because it would replace the endpoint, and the one written by Init
    // is what this test is about.
    CrateConnection c;
    OVIX_Init(&c);
    c.Options = 0;
    ASSERT_EQ(OVIX_Open(&c), 0);
    uint8_t list[256];
    ASSERT_EQ(OVIX_GetCrates(&c, list), 0);
    // Nine characters are compared: the eight of the serial and the zero byte that ends it.
    EXPECT_EQ(Entry(list, 0).substr(0, 9), std::string("OVX-0001\0", 9));
    OVIX_Close(&c);
}
