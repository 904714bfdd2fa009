// The conversion of data words, on frames built by hand.
#include "codes.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace ovix;
using namespace ovix::wire;
using ovix::mod::Calibration;
using ovix::mod::Convert;

namespace {

// A frame takes one word per channel plus two references, and one more when therm is set, so two
// channels give 4 words without a thermometer and 5 with one. Frame() appends to words and may
// move its storage, so take words.data() only after the last frame.
struct Block {
    AdcSettings layout;
    std::vector<uint32_t> words;

    Block(std::vector<Channel> channels, bool therm)
    {
        layout.count = uint32_t(channels.size());
        layout.divider = 8;
        layout.sync = kSyncInternal;
        layout.features = therm ? kFeatureTherm : 0;
        for (size_t i = 0; i < channels.size(); ++i)
            layout.channels[i] = channels[i];
    }
    // One frame: the channels' codes, then the references and the thermometer.
    void Frame(std::vector<int32_t> codes, int32_t zero, int32_t full, int therm_mdeg = INT32_MIN)
    {
        // The word carries the position in codes, so pass one code per channel in the order of the
        // layout.
        for (size_t i = 0; i < codes.size(); ++i)
            words.push_back(MakeWord(kTagSample, uint32_t(i), codes[i]));
        words.push_back(MakeWord(kTagRefZero, 0, zero));
        words.push_back(MakeWord(kTagRefFull, 0, full));
        // Without a reading the frame still gets a thermometer word, kTagThermNone, so all frames
        // of a block stay equally long. INT32_MIN stands for no reading.
        if (layout.features & kFeatureTherm)
            words.push_back(therm_mdeg == INT32_MIN ? MakeWord(kTagThermNone, 0, 0)
                                                    : MakeWord(kTagThermNew, 0, therm_mdeg));
    }
};

constexpr int32_t K = kNominalFullCode;

}  // namespace

// A value is (code - zero) / span times the full scale of its mode and range. The first code, K /
// 4 + 1000, gives 0.25 * 10 = 2.5. The kModeRMinus channel turns negative codes into positive
// ohms: -K / 10 becomes 400.
TEST(Convert, InitCalibrationGivesVoltsAndOhmsPerModeAndRange)
{
    Block b({{kModeU, 0, 0}, {kModeU, 1, 2}, {kModeRPlus, 2, 1}, {kModeRMinus, 3, 2}}, false);
    const Calibration cal{1000, K + 1000};
    // These references differ from cal by 1000 codes, so a conversion that used them instead of
    // cal would miss the expected values.
    b.Frame({K / 4 + 1000, -K / 2 + 1000, K / 2 + 1000, -K / 10 + 1000}, 0, K);
    b.Frame({1000, K + 1000, 1000, -K + 1000}, 0, K);
    // Twelve words yield only eight values, since references produce none. The marker -99 shows
    // where writing stopped.
    std::vector<double> out(b.words.size(), -99);
    int32_t n = 0;
    ASSERT_EQ(Convert(b.layout, cal, b.words.data(), int32_t(b.words.size()), mod::kCalibrationInit, 0, out.data(),
                      &n, nullptr, nullptr),
              kOk);
    ASSERT_EQ(n, 8);
    const double expect[8] = {2.5, -0.2, 600.0, 400.0, 0.0, 0.4, 0.0, 4000.0};
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(out[size_t(i)], expect[i], 1e-9) << i;
    EXPECT_EQ(out[8], -99) << "nothing beyond the values of whole frames";
}

// The input is half of the grown span. Auto gets 0.51 K / 1.02 K * 10 = 5.0, while Init divides by
// the nominal span and gets 5.1 plus the offset, hence the error above 0.1.
TEST(Convert, AutoFollowsTheReferencesTheBlockCarries)
{
    Block b({{kModeU, 0, 0}}, false);
    // The gain has grown 2% and the offset moved since Calibrate.
    const int32_t zero = 5000, full = int32_t(1.02 * K) + 5000;
    // All frames carry the same references, so averaging them over neighbouring frames changes
    // nothing here.
    for (int f = 0; f < 20; ++f)
        b.Frame({int32_t(0.5 * 1.02 * K) + 5000}, zero, full);
    std::vector<double> init(20), autom(20);
    int32_t n = 0;
    ASSERT_EQ(Convert(b.layout, Calibration{}, b.words.data(), int32_t(b.words.size()), mod::kCalibrationInit, 0,
                      init.data(), &n, nullptr, nullptr),
              kOk);
    ASSERT_EQ(Convert(b.layout, Calibration{}, b.words.data(), int32_t(b.words.size()), mod::kCalibrationAuto, 0,
                      autom.data(), &n, nullptr, nullptr),
              kOk);
    for (int f = 0; f < 20; ++f) {
        EXPECT_NEAR(autom[size_t(f)], 5.0, 1e-6);
        EXPECT_GT(std::abs(init[size_t(f)] - 5.0), 0.1);
    }
}

// Codes of 1.3 K on a range of 2 V give 2.6 without the flag, so over-range readings pass through
// by default. With it they become exactly 2.0 and -2.0.
TEST(Convert, ClampFlagHoldsReadingsAtFullScale)
{
    Block b({{kModeU, 0, 1}}, false);
    b.Frame({int32_t(1.3 * K)}, 0, K);
    b.Frame({int32_t(-1.3 * K)}, 0, K);
    double out[2];
    int32_t n = 0;
    ASSERT_EQ(Convert(b.layout, Calibration{}, b.words.data(), 6, mod::kCalibrationInit, 0, out, &n, nullptr, nullptr), kOk);
    EXPECT_NEAR(out[0], 2.6, 1e-9);
    ASSERT_EQ(Convert(b.layout, Calibration{}, b.words.data(), 6, mod::kCalibrationInit, mod::kFlagClamp, out, &n,
                      nullptr, nullptr),
              kOk);
    EXPECT_EQ(out[0], 2.0);
    EXPECT_EQ(out[1], -2.0);
}

// Readings are packed without gaps. The second frame has none, so the third frame's -1250
// millidegrees land in therm[1] as -1.25, and an index in therm is not a frame number. tn counts
// the readings, n the channel values.
TEST(Convert, ThermometerReadingsOnlyWhereTheFrameHasOne)
{
    Block b({{kModeU, 0, 0}, {kModeU, 1, 0}}, true);
    b.Frame({0, 0}, 0, K, 23512);
    b.Frame({0, 0}, 0, K);
    b.Frame({0, 0}, 0, K, -1250);
    double out[6], therm[3] = {-99, -99, -99};
    int32_t n = 0, tn = -1;
    ASSERT_EQ(Convert(b.layout, Calibration{}, b.words.data(), 15, mod::kCalibrationAuto, 0, out, &n, therm, &tn), kOk);
    EXPECT_EQ(n, 6);
    ASSERT_EQ(tn, 2);
    EXPECT_DOUBLE_EQ(therm[0], 23.512);
    EXPECT_DOUBLE_EQ(therm[1], -1.25);
    EXPECT_EQ(therm[2], -99);

    // The layout has a thermometer but no frame has a reading. tn still holds 2 from the call
    // above, so the 0 must be written by this one.
    Block none({{kModeU, 0, 0}}, true);
    none.Frame({0}, 0, K);
    ASSERT_EQ(Convert(none.layout, Calibration{}, none.words.data(), 4, mod::kCalibrationInit, 0, out, &n, therm, &tn), kOk);
    EXPECT_EQ(tn, 0);
}

// A refused block leaves both the output and the count as the caller had them, which the markers
// -99 and -5 show.
TEST(Convert, RefusesBadBlocksWithoutWritingAnything)
{
    Block b({{kModeU, 0, 0}, {kModeU, 1, 0}}, false);
    b.Frame({1, 2}, 0, K);
    b.Frame({1, 2}, 0, K);
    struct Row {
        const char *name;
        // Points into b.words, so both frames must be added before the table is filled. The last
        // row starts at channel 1's word: its 4 words are a valid count, and only the order of the
        // words gives it away.
        const uint32_t *src;
        int32_t n;
        int32_t mode;
        int32_t code;
    } rows[] = {
        {"not whole frames", b.words.data(), 7, 1, kModBadCount},
        {"negative count", b.words.data(), -4, 1, kModBadCount},
        {"mode 0", b.words.data(), 8, 0, kModBadCalibrationMode},
        {"mode 3", b.words.data(), 8, 3, kModBadCalibrationMode},
        {"a frame begun one word late", b.words.data() + 1, 4, 1, kModBadData},
    };
    for (const Row &r : rows) {
        double out[8];
        for (double &d : out)
            d = -99;
        int32_t n = -5;
        EXPECT_EQ(Convert(b.layout, Calibration{}, r.src, r.n, r.mode, 0, out, &n, nullptr, nullptr), r.code) << r.name;
        EXPECT_EQ(out[0], -99) << r.name;
        EXPECT_EQ(n, -5) << r.name;
    }
    // References that leave no span cannot be used for Auto.
    Block flat({{kModeU, 0, 0}}, false);
    flat.Frame({1}, 100, 100);
    double out[1];
    int32_t n = 0;
    EXPECT_EQ(Convert(flat.layout, Calibration{}, flat.words.data(), 3, mod::kCalibrationAuto, 0, out, &n, nullptr, nullptr),
              kModBadData);
    // An empty block is accepted in Auto too: with no frames there are no references to refuse,
    // and the count is 0.
    EXPECT_EQ(Convert(flat.layout, Calibration{}, flat.words.data(), 0, mod::kCalibrationAuto, 0, out, &n, nullptr, nullptr),
              kOk);
    EXPECT_EQ(n, 0);
}

// The span full - zero may differ from K by K / 10 inclusive, and one code more is refused. The
// offset alone does not matter: -1000 and 1000 both pass. Swapped references give a span of -K.
TEST(Convert, ReferencesMustFitOnBothSides)
{
    // One frame's references among good ones, for Auto; the calibration for Init.
    struct Row {
        const char *name;
        int32_t zero, full;
        int32_t code;
    } rows[] = {
        {"nominal", 0, K, kOk},
        {"10 % wide", -1000, -1000 + K + K / 10, kOk},
        {"10 % narrow", 1000, 1000 + K - K / 10, kOk},
        {"just over 10 % wide", 0, K + K / 10 + 1, kModBadData},
        {"just over 10 % narrow", 0, K - K / 10 - 1, kModBadData},
        {"whole range", kMinCode, kMaxCode, kModBadData},
        {"swapped", K, 0, kModBadData},
    };
    for (const Row &r : rows) {
        Block b({{kModeU, 0, 0}}, false);
        // Only frame 7 carries the row's references. Averaged over the nine frames 3 to 11, an
        // excess of K / 10 + 1 would shrink to about K / 90 and pass, so each frame's references
        // have to be checked before averaging.
        for (int f = 0; f < 12; ++f)
            b.Frame({K / 2}, f == 7 ? r.zero : 0, f == 7 ? r.full : K);
        double out[12] = {-99};
        int32_t n = -5;
        EXPECT_EQ(Convert(b.layout, Calibration{}, b.words.data(), 36, mod::kCalibrationAuto, 1, out, &n, nullptr, nullptr),
                  r.code)
            << r.name;
        // The window of frame 0 ends at frame 4 and never sees frame 7, yet its value must stay
        // unwritten. The whole block therefore has to be checked before the first value is stored.
        EXPECT_EQ(out[0] == -99, r.code != kOk) << r.name;
        // An accepted row has overwritten the marker, so it is set again for the Init call.
        out[0] = -99;
        EXPECT_EQ(Convert(b.layout, Calibration{r.zero, r.full}, b.words.data(), 36, mod::kCalibrationInit, 1, out, &n,
                          nullptr, nullptr),
                  r.code)
            << r.name;
        EXPECT_EQ(out[0] == -99, r.code != kOk) << r.name;
    }
    // Calibrations past the 24-bit range only come from a reply, never a word.
    double out[1];
    int32_t n = 0;
    Block b({{kModeU, 0, 0}}, false);
    b.Frame({0}, 0, K);
    // Both spans are exactly K and pass the span check. One end lies a single code outside
    // kMinCode to kMaxCode, and that alone must cause the refusal.
    for (const Calibration c : {Calibration{kMinCode - 1, kMinCode - 1 + K}, Calibration{kMaxCode + 1 - K, kMaxCode + 1}})
        EXPECT_EQ(Convert(b.layout, c, b.words.data(), 3, mod::kCalibrationInit, 1, out, &n, nullptr, nullptr), kModBadData);
}

TEST(Convert, AutoWindowAtTheBlocksEdgesAndAcrossRuns)
{
    // The references step once; each value must use the mean of the
    // references of the frames within four of it, cut to the block.
    Block b({{kModeU, 0, 0}}, false);
    constexpr int kFrames = 150;  // more than one run of frames
    std::vector<int32_t> zero(kFrames), full(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        // The span after the step is K / 20 wider, within the tenth that is allowed, so the block
        // is accepted.
        zero[size_t(f)] = f < 70 ? 0 : 3000;
        full[size_t(f)] = zero[size_t(f)] + (f < 70 ? K : K + K / 20);
        // Adding f gives every frame its own code, so a value stored for the wrong frame shows up.
        b.Frame({1000000 + f}, zero[size_t(f)], full[size_t(f)]);
    }
    std::vector<double> out(kFrames);
    int32_t n = 0;
    ASSERT_EQ(Convert(b.layout, Calibration{}, b.words.data(), 3 * kFrames, mod::kCalibrationAuto, 0, out.data(), &n,
                      nullptr, nullptr),
              kOk);
    for (int f = 0; f < kFrames; ++f) {
        double zs = 0, fs = 0;
        // hi is exclusive. Frames 0 and 149 average five frames, those in the middle nine.
        const int lo = std::max(0, f - 4), hi = std::min(kFrames, f + 5);
        for (int g = lo; g < hi; ++g) {
            zs += zero[size_t(g)];
            fs += full[size_t(g)];
        }
        // For f = 68 the window is 64 to 72, with three of nine frames past the step: z is 1000
        // and the span K + K / 60.
        const double z = zs / (hi - lo), span = fs / (hi - lo) - z;
        EXPECT_NEAR(out[size_t(f)], (1000000 + f - z) / span * 10.0, 1e-9) << f;
    }
}
