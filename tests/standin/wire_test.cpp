/*
 * Checks the wire format and the status codes behind it. Messages are built with the Append
 * functions or spelled out byte by byte, then read back with ParseMessage. Two tables of named
 * cases drive parameterized suites: one holds bytes the parser must refuse with a given reason,
 * the other holds appends that must either parse back or leave the buffer untouched. The remaining
 * tests cover ADC settings, the code table and the mapping of farewell codes. The text for a full
 * server depends on a limit shared by the whole process, so that test sets it and resets it at the
 * end.
 */
#include "codes.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

using namespace ovix::wire;

namespace {

// The malformed table relies on AppendMessage framing payloads that do not fit their type, such as
// a kOpen of 19 bytes, so that the parser is the one to refuse them. A failed append is recorded
// by EXPECT_TRUE, yet the bytes are still returned.
std::vector<uint8_t> Msg(uint8_t type, std::vector<uint8_t> payload, uint32_t id = 7)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(AppendMessage(out, type, id, payload.data(), payload.size()));
    return out;
}

// Builds the payload of a reply or a bye: the status in the first four bytes, then body bytes of
// fill. The default fill is nonzero, so four body bytes read as a client limit give a nonzero
// limit; a case that needs a limit of zero passes 0.
std::vector<uint8_t> Status(int32_t s, size_t body = 0, uint8_t fill = 0xAB)
{
    std::vector<uint8_t> p(4 + body, fill);
    Put32(p.data(), uint32_t(s));
    return p;
}

}  // namespace

TEST(WireRoundTrip, RequestsCarryTypeIdAndPayload)
{
    const uint8_t types[] = {kHello, kListCrates, kCrateModules, kOpen, kGetConfig,
                             kSetAdc, kCalibrate, kStart, kStop};
    for (uint8_t t : types) {
        // RequestLength gives the one payload size a request type may have and a negative number
        // for other types, so the cast to size_t holds only while the list above names requests
        // alone.
        std::vector<uint8_t> payload(size_t(RequestLength(t)));
        // The bytes run 1, 8, 15 and so on, so neighbours differ and a payload that is shifted by
        // one byte does not compare equal.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 7 + 1);
        // The four bytes of this id all differ and its top bit is set, so a swapped byte order or
        // a signed conversion would show.
        const std::vector<uint8_t> bytes = Msg(t, payload, 0xDEADBEEF);
        Message m;
        // ASSERT rather than EXPECT, because the checks below follow the payload pointer that only
        // a successful parse is sure to have set.
        ASSERT_EQ(ParseMessage(Direction::kToServer, bytes.data(), bytes.size(), &m), ParseResult::kOk) << int(t);
        EXPECT_EQ(m.type, t);
        EXPECT_EQ(m.id, 0xDEADBEEFu);
        EXPECT_EQ(m.size, bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(m.payload, m.payload + m.length), payload);
    }
}

TEST(WireRoundTrip, RepliesDataAndSettings)
{
    // Three messages go into one buffer back to back, as they would arrive on a stream, and are
    // then parsed one after another.
    std::vector<uint8_t> bytes;
    // The number 19 as four bytes, lowest first; Get32 below must read it back as 19.
    const uint8_t body[4] = {19, 0, 0, 0};
    ASSERT_TRUE(AppendReply(bytes, kStart, 5, kOk, body, 4));
    ASSERT_TRUE(AppendReply(bytes, kStart, 6, kModBusy, nullptr, 0));
    // The values are picked for the sign: -1 has every bit of its field set, and the other two are
    // the ends of the code range.
    const uint32_t words[3] = {MakeWord(kTagSample, 15, -1), MakeWord(kTagRefZero, 0, kMinCode),
                               MakeWord(kTagRefFull, 0, kMaxCode)};
    // The 64-bit number at the head of the data needs more than 32 bits, so cutting it to 32 would
    // be noticed.
    ASSERT_TRUE(AppendData(bytes, 0x123456789ull, words, 3));

    Message m;
    size_t at = 0;
    ASSERT_EQ(ParseMessage(Direction::kToClient, bytes.data(), bytes.size(), &m), ParseResult::kOk);
    EXPECT_EQ(m.type, kStart | kReplyBit);
    EXPECT_EQ(ReplyStatus(m), kOk);
    EXPECT_EQ(Get32(ReplyBody(m)), 19u);
    // m.size counts the whole message and not just its payload, so adding it lands on the first
    // byte of the next one.
    at += m.size;
    ASSERT_EQ(ParseMessage(Direction::kToClient, bytes.data() + at, bytes.size() - at, &m), ParseResult::kOk);
    EXPECT_EQ(ReplyStatus(m), kModBusy);
    EXPECT_EQ(m.length, 4u) << "a failed reply carries no body";
    at += m.size;
    ASSERT_EQ(ParseMessage(Direction::kToClient, bytes.data() + at, bytes.size() - at, &m), ParseResult::kOk);
    ASSERT_EQ(m.type, kData);
    EXPECT_EQ(Get64(m.payload), 0x123456789ull);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Get32(m.payload + kDataHeadSize + 4 * i), words[i]);
    // -1 comes back only if the value field is sign-extended when it is taken out of the word, and
    // channel 15 beside it must not pick up any of those bits.
    EXPECT_EQ(WordValueOf(words[0]), -1);
    EXPECT_EQ(WordChannelOf(words[0]), 15u);
    EXPECT_EQ(WordValueOf(words[1]), kMinCode);
    EXPECT_EQ(WordValueOf(words[2]), kMaxCode);
    EXPECT_EQ(WordTagOf(words[2]), uint32_t(kTagRefFull));

    // Uses values at the upper edge: 16 channels and a divider of 8000 are the most that
    // validation accepts, and 65535 fills sixteen bits.
    AdcSettings s;
    s.count = 16;
    s.divider = 8000;
    s.interval = 65535;
    s.features = kFeatureTherm;
    s.sync = kSyncSlave;
    // Inputs run from 15 down to 0 while ranges cycle through 0, 1 and 2, so each entry is told
    // from the others: channel 4 has input 11 and range 1.
    for (int i = 0; i < 16; ++i)
        s.channels[size_t(i)] = Channel{kModeRMinus, uint8_t(15 - i), uint8_t(i % 3)};
    uint8_t enc[kAdcSettingsSize];
    EncodeAdc(s, enc);
    const AdcSettings back = DecodeAdc(enc);
    EXPECT_EQ(back.count, s.count);
    EXPECT_EQ(back.divider, s.divider);
    EXPECT_EQ(back.interval, s.interval);
    EXPECT_EQ(back.features, s.features);
    EXPECT_EQ(back.sync, s.sync);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(back.channels[size_t(i)].input, 15 - i);
        EXPECT_EQ(back.channels[size_t(i)].range, i % 3);
    }
    EXPECT_EQ(ValidateAdc(back), kOk);
    EXPECT_EQ(FrameLengthFor(back), 19u);
}

// A cut-off message must read as incomplete and not as an error, or a reader that receives a
// message in pieces would give up on a good stream. The loop starts with no bytes at all and stops
// one byte short of the whole.
TEST(WireParse, EveryPrefixOfAValidMessageWaitsForMore)
{
    std::vector<uint8_t> bytes;
    const uint32_t words[2] = {1, 2};
    ASSERT_TRUE(AppendData(bytes, 0, words, 2));
    for (size_t n = 0; n < bytes.size(); ++n) {
        Message m;
        EXPECT_EQ(ParseMessage(Direction::kToClient, bytes.data(), n, &m), ParseResult::kNeedMore) << n;
    }
}

struct Malformed {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    Direction dir;
    std::vector<uint8_t> bytes;
    ParseResult expect;
};

class WireMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(WireMalformed, IsRefusedWithItsReason)
{
    const Malformed &c = GetParam();
    Message m;
    // The second parse runs only when the check fails, to put the name of the actual result in the
    // message.
    EXPECT_EQ(ParseMessage(c.dir, c.bytes.data(), c.bytes.size(), &m), c.expect)
        << ParseResultName(ParseMessage(c.dir, c.bytes.data(), c.bytes.size(), &m));
}

// Replaces the length field, which starts at byte 4, and leaves the real payload alone, so the
// header claims a size the bytes do not have. The message must have at least 8 bytes.
std::vector<uint8_t> WithLength(std::vector<uint8_t> b, uint32_t length)
{
    Put32(b.data() + 4, length);
    return b;
}

// Several rows fix when a fault is reported, not just which one. Two bytes are enough to refuse
// the magic and four to refuse the type, without waiting for the rest. OversizedBeforePayload
// claims kMaxPayload + 4 bytes while 12 follow, so the length has to be judged before the payload
// is awaited. DataNotWholeWords has 14 bytes: 8 of head leave 6, which is no multiple of 4. A bye
// carries a limit only with kModServerFull, where it is required and must not be zero.
INSTANTIATE_TEST_SUITE_P(
    Table, WireMalformed,
    ::testing::Values(
        Malformed{"BadMagic", Direction::kToServer, {0x00, 0x58, 1, kHello}, ParseResult::kBadMagic},
        Malformed{"BadMagicAlone", Direction::kToServer, {0x56, 0x00}, ParseResult::kBadMagic},
        Malformed{"BadVersion", Direction::kToServer, {0x56, 0x58, 2, kHello, 0, 0, 0, 0}, ParseResult::kBadVersion},
        Malformed{"UnknownRequest", Direction::kToServer, {0x56, 0x58, 1, 0x7E}, ParseResult::kBadType},
        Malformed{"ReplyToServer", Direction::kToServer, Msg(kHello | kReplyBit, Status(0, 4)), ParseResult::kBadType},
        Malformed{"RequestToClient", Direction::kToClient, Msg(kHello, {}), ParseResult::kBadType},
        Malformed{"DataToServer", Direction::kToServer, Msg(kData, std::vector<uint8_t>(12)), ParseResult::kBadType},
        Malformed{"ReplyOfUnknownRequest", Direction::kToClient, Msg(0x7E | kReplyBit, Status(0)), ParseResult::kBadType},
        Malformed{"OversizedBeforePayload", Direction::kToClient,
                  WithLength(Msg(kData, std::vector<uint8_t>(12)), kMaxPayload + 4), ParseResult::kBadLength},
        Malformed{"HugeLength", Direction::kToServer, WithLength(Msg(kHello, {}), 0xFFFFFFFFu), ParseResult::kBadLength},
        Malformed{"RequestLengthNotItsType", Direction::kToServer, Msg(kOpen, std::vector<uint8_t>(19)),
                  ParseResult::kBadLength},
        Malformed{"PayloadOnEmptyRequest", Direction::kToServer, Msg(kStart, {1}), ParseResult::kBadLength},
        Malformed{"DataWithoutWords", Direction::kToClient, Msg(kData, std::vector<uint8_t>(8)), ParseResult::kBadLength},
        Malformed{"DataNotWholeWords", Direction::kToClient, Msg(kData, std::vector<uint8_t>(14)), ParseResult::kBadLength},
        Malformed{"ReplyShortBody", Direction::kToClient, Msg(kListCrates | kReplyBit, Status(0, 255)),
                  ParseResult::kBadLength},
        Malformed{"ReplyNoStatus", Direction::kToClient, Msg(kStop | kReplyBit, {}), ParseResult::kBadLength},
        Malformed{"SuccessWithoutBody", Direction::kToClient, Msg(kStart | kReplyBit, Status(0)), ParseResult::kBadStatus},
        Malformed{"FailureWithBody", Direction::kToClient, Msg(kStart | kReplyBit, Status(kModBusy, 4)),
                  ParseResult::kBadStatus},
        Malformed{"PositiveStatus", Direction::kToClient, Msg(kStop | kReplyBit, Status(5)), ParseResult::kBadStatus},
        Malformed{"ByeWithSuccess", Direction::kToClient, Msg(kBye, Status(0)), ParseResult::kBadStatus},
        Malformed{"ByeFullWithoutLimit", Direction::kToClient, Msg(kBye, Status(kModServerFull)), ParseResult::kBadStatus},
        Malformed{"ByeFullWithLimitZero", Direction::kToClient, Msg(kBye, Status(kModServerFull, 4, 0)),
                  ParseResult::kBadStatus},
        Malformed{"ByeLimitWithOtherStatus", Direction::kToClient, Msg(kBye, Status(kModProtocol, 4)),
                  ParseResult::kBadStatus},
        Malformed{"ByeTooLong", Direction::kToClient, Msg(kBye, Status(kModServerFull, 8)), ParseResult::kBadLength}),
    [](const ::testing::TestParamInfo<Malformed> &i) { return std::string(i.param.name); });

TEST(StatusCodes, EachLibraryInItsOwnNegativeRangeWithItsOwnText)
{
    int n = 0;
    const CodeEntry *t = CodeTable(&n);
    std::set<int32_t> codes;
    // Index 0 collects the crate library's texts and index 1 the module library's. They are kept
    // apart because the two libraries may share a text, as their server-full codes do.
    std::set<std::string> texts[2];
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(codes.insert(t[i].code).second) << t[i].code;
        // Success belongs to neither range, so the checks below would fail for it.
        if (t[i].code == kOk)
            continue;
        const bool crate = t[i].code >= kCrateCodeFirst && t[i].code <= kCrateCodeLast;
        const bool mod = t[i].code >= kModCodeFirst && t[i].code <= kModCodeLast;
        // Holds when the code is in exactly one range; it fails for a code in both as well as for
        // a code in none.
        EXPECT_TRUE(crate != mod) << t[i].code;
        EXPECT_TRUE(texts[crate ? 0 : 1].insert(t[i].text).second) << "two codes of one library share " << t[i].text;
        EXPECT_STREQ(CodeText(t[i].code), t[i].text);
    }
    // An unknown code gives a null pointer and no general text, so callers have to check before
    // printing it.
    EXPECT_EQ(CodeText(-1234), nullptr);
    EXPECT_EQ(CodeText(1), nullptr);
}

// The refusal's text names the limit the server sent; the limit is one
// value for the process, the text each thread's own.
TEST(StatusCodes, ServerFullNamesTheLimitItWasRefusedWith)
{
    // This text without a number is expected only while no limit has been noted in the process.
    EXPECT_STREQ(CodeText(kModServerFull), "the crate server is serving its maximum number of clients");
    NoteServerMaximum(256);
    EXPECT_STREQ(CodeText(kCrateServerFull), "the crate server is serving its maximum of 256 clients");
    EXPECT_STREQ(CodeText(kModServerFull), "the crate server is serving its maximum of 256 clients");
    // The writer switches the limit between 300 and 1000 while this thread reads. Each reading
    // must be one complete text, with no digits of one limit mixed into the other.
    bool mixed = false;
    std::thread writer([] {
        for (int i = 0; i < 20000; ++i)
            NoteServerMaximum(i % 2 ? 300 : 1000);
    });
    for (int i = 0; i < 20000; ++i) {
        // Copied once, so that the three comparisons look at the same reading even if the limit
        // changes between them.
        const std::string text = CodeText(kModServerFull);
        // 256 is still a valid answer here, since this loop may read before the writer has noted
        // its first value.
        mixed = mixed || (text != "the crate server is serving its maximum of 300 clients" &&
                          text != "the crate server is serving its maximum of 1000 clients" &&
                          text != "the crate server is serving its maximum of 256 clients");
    }
    writer.join();
    EXPECT_FALSE(mixed);
    // Keeps the last limit of the writer from reaching tests that run later in the same process.
    NoteServerMaximum(0);
}

// Every append refuses a message the wire cannot carry and leaves the
// buffer as it was; what it accepts, the parser takes back.
struct AppendCase {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; kBig
    // and kWords are reachable from them at namespace scope.
    bool (*append)(std::vector<uint8_t> &);
    bool ok;
};

class WireAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(WireAppend, RefusesWhatTheWireCannotCarry)
{
    // The three bytes already in the buffer show that a refused append changes nothing and that an
    // accepted one adds behind them.
    const std::vector<uint8_t> before = {1, 2, 3};
    std::vector<uint8_t> out = before;
    EXPECT_EQ(GetParam().append(out), GetParam().ok);
    if (!GetParam().ok) {
        EXPECT_EQ(out, before);
        return;
    }
    Message m;
    // The type is the fourth byte of a message, after two bytes of magic and one of version, so
    // here it is at index 6.
    const uint8_t type = out[before.size() + 3];
    // A negative length marks a type that is no request, which the parser accepts only in the
    // direction of the client.
    const Direction dir = RequestLength(type) >= 0 ? Direction::kToServer : Direction::kToClient;
    EXPECT_EQ(ParseMessage(dir, out.data() + before.size(), out.size() - before.size(), &m), ParseResult::kOk);
    EXPECT_EQ(m.size, out.size() - before.size());
}

namespace {
// One byte longer than the limit, so the same buffer serves the case at the limit and the case
// just over it; kWords does the same for data words.
const std::vector<uint8_t> kBig(kMaxPayload + 1, 0x5A);
const std::vector<uint32_t> kWords(kMaxDataWords + 1, MakeWord(kTagSample, 0, 1));
}  // namespace

// Accepted cases are also parsed, so their contents must be valid as well: MessageAtTheLimit works
// as data only because kMaxPayload is the head plus whole words. Most refusals sit one step from
// an accepted case, such as kCrateListSize + 1 beside kCrateListSize.
INSTANTIATE_TEST_SUITE_P(
    Table, WireAppend,
    ::testing::Values(
        AppendCase{"MessageAtTheLimit", [](auto &o) { return AppendMessage(o, kData, 0, kBig.data(), kMaxPayload); }, true},
        AppendCase{"MessageOverTheLimit", [](auto &o) { return AppendMessage(o, kData, 0, kBig.data(), kBig.size()); },
                   false},
        AppendCase{"MessageWithoutItsPayload", [](auto &o) { return AppendMessage(o, kHello, 0, nullptr, 4); }, false},
        AppendCase{"Request", [](auto &o) { return AppendRequest(o, kOpen, 1, kBig.data(), kSerialSize + 4); }, true},
        AppendCase{"RequestShort", [](auto &o) { return AppendRequest(o, kOpen, 1, kBig.data(), kSerialSize); }, false},
        AppendCase{"RequestOfNoType", [](auto &o) { return AppendRequest(o, kData, 1, kBig.data(), 12); }, false},
        AppendCase{"ReplyWithItsBody", [](auto &o) { return AppendReply(o, kListCrates, 1, kOk, kBig.data(), kCrateListSize); },
                   true},
        AppendCase{"ReplyBodyLongerThanItsType",
                   [](auto &o) { return AppendReply(o, kListCrates, 1, kOk, kBig.data(), kCrateListSize + 1); }, false},
        AppendCase{"ReplyBodyOverAnyBuffer", [](auto &o) { return AppendReply(o, kListCrates, 1, kOk, kBig.data(), 333); },
                   false},
        AppendCase{"ReplySuccessWithoutBody", [](auto &o) { return AppendReply(o, kStart, 1, kOk, nullptr, 0); }, false},
        AppendCase{"ReplyFailureWithBody", [](auto &o) { return AppendReply(o, kStart, 1, kModBusy, kBig.data(), 4); },
                   false},
        AppendCase{"ReplyPositiveStatus", [](auto &o) { return AppendReply(o, kStop, 1, 3, nullptr, 0); }, false},
        AppendCase{"ReplyToNoRequest", [](auto &o) { return AppendReply(o, 0x7E, 1, kModBusy, nullptr, 0); }, false},
        AppendCase{"DataAtTheLimit", [](auto &o) { return AppendData(o, 0, kWords.data(), kMaxDataWords); }, true},
        AppendCase{"DataOverTheLimit", [](auto &o) { return AppendData(o, 0, kWords.data(), kWords.size()); }, false},
        AppendCase{"DataWithoutWords", [](auto &o) { return AppendData(o, 0, kWords.data(), 0); }, false},
        AppendCase{"Bye", [](auto &o) { return AppendBye(o, kModFellBehind); }, true},
        AppendCase{"ByeFull", [](auto &o) { return AppendBye(o, kModServerFull, 256); }, true},
        AppendCase{"ByeFullWithoutLimit", [](auto &o) { return AppendBye(o, kModServerFull); }, false},
        AppendCase{"ByeLimitWithOtherStatus", [](auto &o) { return AppendBye(o, kModProtocol, 256); }, false},
        AppendCase{"ByeSuccess", [](auto &o) { return AppendBye(o, kOk); }, false}),
    [](const ::testing::TestParamInfo<AppendCase> &i) { return std::string(i.param.name); });

TEST(Settings, ValidationNamesTheFirstBadField)
{
    AdcSettings ok;
    ok.count = 2;
    ok.divider = 2;
    ok.sync = kSyncMaster;
    ok.channels[0] = Channel{kModeU, 0, 2};
    ok.channels[1] = Channel{kModeRPlus, 15, 0};
    ok.channels[2] = Channel{0x99, 99, 99};  // beyond count: not looked at
    // Each row below breaks one field of these settings, so a row proves something only if the
    // settings are valid to begin with.
    ASSERT_EQ(ValidateAdc(ok), kOk);
    // Most numbers lie one step outside what is accepted: 17 channels, input 16, range 3, and
    // dividers 1 and 8001 around the range of 2 to 8000.
    struct Row {
        void (*change)(AdcSettings &);
        int32_t code;
    } rows[] = {
        {[](AdcSettings &s) { s.count = 0; }, kModBadChannelCount},
        {[](AdcSettings &s) { s.count = 17; }, kModBadChannelCount},
        {[](AdcSettings &s) { s.channels[1].mode = 0x10; }, kModBadLogicalChannel},
        {[](AdcSettings &s) { s.channels[1].input = 16; }, kModBadLogicalChannel},
        {[](AdcSettings &s) { s.channels[0].range = 3; }, kModBadLogicalChannel},
        {[](AdcSettings &s) { s.divider = 1; }, kModBadDivider},
        {[](AdcSettings &s) { s.divider = 8001; }, kModBadDivider},
        {[](AdcSettings &s) { s.sync = 3; }, kModBadSyncMode},
        {[](AdcSettings &s) { s.features = 1; }, kModBadFeatures},
        {[](AdcSettings &s) { s.adc_options = 1; }, kModBadFeatures},
    };
    for (const Row &r : rows) {
        // A fresh copy for each row; otherwise the count of 0 from the first row would still be
        // there and could hide the later faults.
        AdcSettings s = ok;
        r.change(s);
        EXPECT_EQ(ValidateAdc(s), r.code);
    }
}

// Each library reports a farewell in its own range of codes.
TEST(Codes, FarewellsMapIntoEachLibrarysRange)
{
    // A code with no counterpart in a library becomes that library's lost connection:
    // kModFellBehind does for the crate library, kCrateUnknownCrate for the module library. Codes
    // of neither range, such as -1, do so for both. INT32_MIN is included because it has no
    // positive counterpart in 32 bits.
    const struct {
        int32_t farewell, crate, mod;
    } cases[] = {
        {kModProtocol, kCrateProtocol, kModProtocol},
        {kModServerFailure, kCrateServerFailure, kModServerFailure},
        {kModServerFull, kCrateServerFull, kModServerFull},
        {kModFellBehind, kCrateConnectionLost, kModFellBehind},
        {kCrateProtocol, kCrateProtocol, kModProtocol},
        {kCrateServerFailure, kCrateServerFailure, kModServerFailure},
        {kCrateUnknownCrate, kCrateUnknownCrate, kModConnectionLost},
        {-1, kCrateConnectionLost, kModConnectionLost},
        {INT32_MIN, kCrateConnectionLost, kModConnectionLost},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CrateFarewell(c.farewell), c.crate) << c.farewell;
        EXPECT_EQ(ModuleFarewell(c.farewell), c.mod) << c.farewell;
    }
}
