/*
 * Computes SHA-256 digests of memory and of files. The Sha256 class takes bytes in pieces through
 * Add, compresses each full 64-byte block into its state, and pads and prints the digest in Hex.
 * Blocks go through CompressBlocks where the processor has the SHA instructions and through plain
 * C++ elsewhere; both update the same eight state words, so the digest does not depend on the
 * path.
 */
#include "OVIX27_Sha256.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define OVIX_SHA_X86 1
#endif

namespace ovix {

namespace {

// One constant per round, used by both compressions; CompressBlocks loads them four at a time, so
// their order matters.
constexpr std::array<uint32_t, 64> kRound{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined; the callers here use 2 to 25.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef OVIX_SHA_X86
// The processor's SHA extensions (SHA-NI) compress whole 64-byte blocks
// some ten times faster: the results store hashes each run's report and
// recordings.
bool HasShaInstructions()
{
    // CompressBlocks also uses SSSE3 and SSE4.1 shuffles and blends, so all three features must be
    // present. A processor that lacks the queried leaf counts as having none.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3))
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & (1u << 29)) != 0;  // SHA
}

// The attribute allows these instructions in this function alone. Calling it on a processor for
// which HasShaInstructions is false would raise an illegal instruction.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressBlocks(uint32_t *state, const unsigned char *data,
                                                                  std::size_t blocks)
{
    // Reverses the bytes within each 32-bit word, because SHA-256 reads words big-endian: the
    // bytes 61 62 63 80 become 0x61626380.
    const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The state as the instructions hold it: ABEF and CDGH.
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
    // From the high word down, t is C D A B and s1 is E F G H. Joining their halves gives A B E F
    // here and C D G H in the next line.
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);
    s1 = _mm_blend_epi16(s1, t, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w[4];
        for (int g = 0; g < 4; ++g)
            w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), order);
        for (int g = 0; g < 16; ++g) {
            // w is a ring of the last sixteen schedule words. From g = 4 on, the oldest four are
            // replaced by the next four: at g = 4, words 16 to 19 overwrite words 0 to 3.
            __m128i &x = w[g & 3];
            if (g >= 4) {
                const __m128i &next = w[(g + 1) & 3], &third = w[(g + 2) & 3], &last = w[(g + 3) & 3];
                x = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(x, next), _mm_alignr_epi8(last, third, 4)),
                                         last);
            }
            __m128i m = _mm_add_epi32(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRound.data() + 4 * g)));
            // Each instruction does two rounds with the low two words of m and returns the new
            // ABEF; the old ABEF serves as the new CDGH. The second call, with the high words
            // moved down, puts s0 and s1 back in their roles.
            s1 = _mm_sha256rnds2_epu32(s1, s0, m);
            m = _mm_shuffle_epi32(m, 0x0E);
            s0 = _mm_sha256rnds2_epu32(s0, s1, m);
        }
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    // Undoes the reordering from the start, so the state is stored as A to H again, as Compress
    // and Hex expect.
    t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    s0 = _mm_blend_epi16(t, s1, 0xF0);
    s1 = _mm_alignr_epi8(s1, t, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), s1);
}

// Set during static initialisation. A hash computed earlier than that reads false and takes the
// portable path, with the same digest.
const bool kShaInstructions = HasShaInstructions();
#else
constexpr bool kShaInstructions = false;
#endif

// One object makes one digest: any number of Add calls, then Hex once, because the padding changes
// the state. Between calls used_ is below 64 and block_ holds the bytes not yet compressed.
class Sha256 {
public:
    explicit Sha256(bool fast = kShaInstructions) : fast_(fast) {}

    void Add(const unsigned char *data, std::size_t n)
    {
        length_ += n;
#ifdef OVIX_SHA_X86
        // Whole blocks can skip the copy only while block_ is empty, otherwise they would overtake
        // the bytes waiting there. Of 200 bytes, 192 are compressed in place and 8 are buffered
        // below.
        if (fast_ && used_ == 0 && n >= 64) {
            CompressBlocks(state_.data(), data, n / 64);
            data += n / 64 * 64;
            n %= 64;
        }
#endif
        while (n > 0) {
            const std::size_t take = std::min(n, std::size_t(64) - used_);
            std::copy(data, data + take, block_.begin() + std::ptrdiff_t(used_));
            used_ += take;
            data += take;
            n -= take;
            if (used_ == 64) {
                Compress();
                used_ = 0;
#ifdef OVIX_SHA_X86
                // The buffer has just emptied, so direct compression is possible again: with 10
                // bytes waiting and 200 added, 54 fill the block, 128 go directly and 18 are
                // buffered.
                if (fast_ && n >= 64) {
                    CompressBlocks(state_.data(), data, n / 64);
                    data += n / 64 * 64;
                    n %= 64;
                }
#endif
            }
        }
    }

    std::string Hex()
    {
        // Taken before the padding, which Add counts into length_ as well.
        const uint64_t bits = length_ * 8;
        const unsigned char one = 0x80, zero = 0;
        Add(&one, 1);
        // Leaves exactly 8 bytes for the length. "abc" gets 0x80 and 52 zeros; with 60 bytes
        // waiting, the zeros run through the end of that block and on to byte 56 of another.
        while (used_ != 56)
            Add(&zero, 1);
        unsigned char tail[8];
        for (int i = 0; i < 8; ++i)
            tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        // Fills the block to 64 bytes, which makes Add compress it; the state is final only after
        // this.
        Add(tail, 8);
        std::string hex;
        char buffer[9];
        for (uint32_t word : state_) {
            std::snprintf(buffer, sizeof buffer, "%08x", word);
            hex += buffer;
        }
        return hex;
    }

private:
    void Compress()
    {
#ifdef OVIX_SHA_X86
        if (fast_) {
            CompressBlocks(state_.data(), block_.data(), 1);
            return;
        }
#endif
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(block_[std::size_t(4 * i)]) << 24 | uint32_t(block_[std::size_t(4 * i + 1)]) << 16 |
                   uint32_t(block_[std::size_t(4 * i + 2)]) << 8 | uint32_t(block_[std::size_t(4 * i + 3)]);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                kRound[std::size_t(i)] + w[i];
            const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    std::array<uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> block_{};
    std::size_t used_ = 0;
    uint64_t length_ = 0;
    bool fast_;
};

}  // namespace

std::string Sha256Hex(std::string_view bytes)
{
    Sha256 sha;
    sha.Add(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return sha.Hex();
}

std::string Sha256HexPortable(std::string_view bytes)
{
    Sha256 sha(false);
    sha.Add(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return sha.Hex();
}

bool FileSha256(const std::string &path, std::string *hex, int64_t *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    Sha256 sha;
    std::vector<char> buffer(1 << 16);
    int64_t total = 0;
    while (in) {
        // The last read usually comes up short and sets the fail bit, yet its bytes count, so
        // gcount decides and not the stream's state.
        in.read(buffer.data(), std::streamsize(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            sha.Add(reinterpret_cast<const unsigned char *>(buffer.data()), std::size_t(got));
            total += got;
        }
    }
    // End of file also ends the loop; only bad() tells a read error from it. The outputs are
    // written on success only.
    if (in.bad())
        return false;
    *hex = sha.Hex();
    *bytes = total;
    return true;
}

}  // namespace ovix
