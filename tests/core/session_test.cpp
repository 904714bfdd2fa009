// Discovery and open-and-configure against the test double: the calls in
// their order, what each failure returns, and when the module is closed.
#include "OVIX27_Session.h"
#include "OvixDouble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace d = ovixdouble;

namespace {

// Keeps the calls on the module, in their order, and drops those that begin with "OVIX_", so the
// expected lists stay free of crate calls.
std::vector<std::string> ModuleOps()
{
    std::vector<std::string> ops;
    for (const std::string &op : d::Ops())
        if (op.rfind("OVIX27_", 0) == 0)
            ops.push_back(op);
    return ops;
}

// Three channels with different input, mode and range numbers, so that a swapped field or channel
// shows in the record sent.
ovix::RunSettings Settings()
{
    ovix::RunSettings s;
    s.crate = "OVX-ABCDEFGHIJKLMNOP";  // longer than a serial: 15 characters reach the library
    s.slot = 7;
    s.channelCount = 3;
    s.channels[0] = {15, 32, 1};
    s.channels[1] = {4, 40, 2};
    s.channels[2] = {9, 0, 0};
    s.syncCode = 2;
    s.interval = 1000;
    s.divider = 106;
    s.thermometer = true;
    return s;
}

// One failing call: op is scripted to fail, ops are the module calls expected up to and including
// it, and opened tells whether the module was open by then.
struct Failure {
    const char *op;
    std::vector<std::string> ops;  // without closeOnFailure
    bool opened;
};

class SessionOpen : public ::testing::TestWithParam<Failure> {
protected:
    // The double keeps its calls and scripts between tests, so each case starts by clearing them.
    void SetUp() override { d::Reset(); }
};

TEST(Session, OpenAndConfigureFillsTheDescriptorInOrder)
{
    d::Reset();
    ModuleDescriptor module;
    std::memset(&module, 0, sizeof module);
    const ovix::SessionResult result = ovix::OpenAndConfigure(&module, Settings());
    EXPECT_TRUE(result.Ok());
    EXPECT_TRUE(result.opened);
    EXPECT_STREQ(result.call, "");
    EXPECT_EQ(ModuleOps(), (std::vector<std::string>{"OVIX27_Init", "OVIX27_Open", "OVIX27_GetConfig",
                                                      "OVIX27_CreateLChannel", "OVIX27_CreateLChannel",
                                                      "OVIX27_CreateLChannel", "OVIX27_SetADC"}));
    const auto open = d::Calls("OVIX27_Open").at(0);
    EXPECT_EQ(open.args, (std::vector<int64_t>{0x7F000001, 11111, 7}));
    // Cut to 15 characters: "OVX-" and the first 11 letters.
    EXPECT_EQ(open.text, "OVX-ABCDEFGHIJK");
    // The double's Init fills the record with 0xA5: SetADC saw exactly what
    // the session wrote.
    const std::vector<uint8_t> bytes = d::Calls("OVIX27_SetADC").at(0).record;
    ModuleDescriptor sent;
    std::memcpy(&sent, bytes.data(), sizeof sent);
    EXPECT_EQ(sent.LChCount, 3);
    // The record has mode, input and range in that order, while the settings have the input first:
    // {15, 32, 1} becomes {32, 15, 1}.
    const uint8_t expected[3][3] = {{32, 15, 1}, {40, 4, 2}, {0, 9, 0}};
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(sent.LChannels[i].Data[b], expected[i][b]) << i << " " << b;
    // The fourth channel still has the fill from Init: entries beyond LChCount are not written.
    EXPECT_EQ(sent.LChannels[3].Data[0], 0xA5);
    EXPECT_EQ(sent.Interval, 1000);
    EXPECT_EQ(sent.Features, OVIX27_FEATURE_THERM);
    EXPECT_EQ(bytes.at(731), 0);
    EXPECT_EQ(sent.FreqDivider, 106);
    EXPECT_EQ(sent.SyncMode, 2);
}

TEST(Session, WithoutInitialiseTheCallerInitialised)
{
    d::Reset();
    ModuleDescriptor module{};
    // The first option turns Init off, so the caller's descriptor is used as it stands. The second
    // is closeOnFailure.
    ovix::OpenAndConfigure(&module, Settings(), {false, false, {}});
    EXPECT_EQ(d::Count("OVIX27_Init"), 0);
    EXPECT_EQ(d::Count("OVIX27_SetADC"), 1);
}

TEST_P(SessionOpen, AFailedCallStopsAndNamesItself)
{
    const Failure &f = GetParam();
    // Both settings of closeOnFailure run against the same script. Reset comes first in each
    // round, as the calls of the round before would otherwise be counted too.
    for (bool close : {false, true}) {
        d::Reset();
        d::Script(f.op, {-2011});
        ModuleDescriptor module{};
        const ovix::SessionResult result = ovix::OpenAndConfigure(&module, Settings(), {true, close, {}});
        EXPECT_EQ(result.status, -2011);
        EXPECT_STREQ(result.call, f.op);
        EXPECT_EQ(result.opened, f.opened);
        std::vector<std::string> ops = f.ops;
        // Close is expected only for a module that was opened: after a failed OVIX27_Open there is
        // nothing to close, whatever the option says.
        if (close && f.opened)
            ops.push_back("OVIX27_Close");
        EXPECT_EQ(ModuleOps(), ops) << "closeOnFailure " << close;
        // The text is the caller's to fetch.
        EXPECT_EQ(d::Count("OVIX27_GetErrorString"), 0);
    }
}

// Each list ends with the call that fails, which is how the test proves that nothing runs after
// it.
INSTANTIATE_TEST_SUITE_P(
    Calls, SessionOpen,
    ::testing::Values(Failure{"OVIX27_Open", {"OVIX27_Init", "OVIX27_Open"}, false},
                      Failure{"OVIX27_GetConfig", {"OVIX27_Init", "OVIX27_Open", "OVIX27_GetConfig"}, true},
                      Failure{"OVIX27_SetADC",
                              {"OVIX27_Init", "OVIX27_Open", "OVIX27_GetConfig", "OVIX27_CreateLChannel",
                               "OVIX27_CreateLChannel", "OVIX27_CreateLChannel", "OVIX27_SetADC"},
                              true}));

TEST(Session, DiscoveryClosesEveryConnection)
{
    d::Reset();
    ovix::CrateList list{};
    list.fill(' ');
    // Copies three bytes to include the terminator. The rest of the entry stays filled with
    // spaces, so the serial must end at the zero byte.
    std::memcpy(list.data(), "C1", 3);
    std::memcpy(list.data() + OVIX_CRATE_ENTRY_SIZE, "C2", 3);
    d::SetCrates(list);
    ovix::ModuleTypeTable types{};
    // The table counts from 0 and slots from 1: entries 2 and 6 become slots 3 and 7. Entry 4 has
    // another module code and must not be listed.
    types[2] = ovix::kOvix27ModuleCode;
    types[4] = 0x1A2B;
    types[6] = ovix::kOvix27ModuleCode;
    d::SetModules(types);
    std::vector<ovix::CrateSlots> crates;
    EXPECT_TRUE(ovix::Discover(&crates).Ok());
    ASSERT_EQ(crates.size(), 2u);
    EXPECT_EQ(crates[0].serial, "C1");
    EXPECT_EQ(crates[1].modules, (std::vector<int>{3, 7}));
    // Three connections fit one for reading the list of crates and one for each of the two crates.
    EXPECT_EQ(d::Count("OVIX_Open"), 3);
    EXPECT_EQ(d::Count("OVIX_Close"), 3);

    crates.clear();
    // With a serial given, only that crate is returned.
    EXPECT_TRUE(ovix::Discover(&crates, "C2").Ok());
    ASSERT_EQ(crates.size(), 1u);
    EXPECT_EQ(crates[0].serial, "C2");

    // A failure names its call; the connection is closed all the same.
    d::Reset();
    // Reset has cleared the double, so the crates are set again; without them there would be none
    // to ask for modules.
    d::SetCrates(list);
    d::Script("OVIX_GetCrateModules", {-1007});
    crates.clear();
    const ovix::SessionResult result = ovix::Discover(&crates);
    EXPECT_EQ(result.status, -1007);
    EXPECT_STREQ(result.call, "OVIX_GetCrateModules");
    EXPECT_EQ(d::Count("OVIX_Open"), d::Count("OVIX_Close"));
    d::Reset();
    d::Script("OVIX_Open", {-1003});
    std::vector<std::string> serials;
    EXPECT_STREQ(ovix::ReadCrates(&serials).call, "OVIX_Open");
    EXPECT_TRUE(serials.empty());
    // Unlike a module, a connection is closed even when OVIX_Open itself failed.
    EXPECT_EQ(d::Count("OVIX_Close"), 1);
}

}  // namespace
