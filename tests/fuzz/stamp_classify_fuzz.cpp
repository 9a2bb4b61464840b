// Any block, held against any stamped block it should be, must get exactly
// the cause the rules give, with what it holds, as a plain reading of the
// stamped format and of the rules works them out here, word by word,
// sharing no code with the audit's or the format's.
//
// Input: the block it should be, as 8 bytes of set, 4 of file, 4 of block
// number and 4 of generation (host order), then up to 4096 bytes laid over
// that block, so that short inputs make blocks with a few words changed.
#include "fuzz_check.hpp"
#include "stamp_classify.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using pattern::word;

constexpr std::uint32_t mixed(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

// A sector's check word: FNV-1a over the first eight words of its header,
// then its sector number, multiplied once more and mixed.
std::uint32_t check_word(const std::uint32_t* head, std::uint32_t sector)
{
    std::uint32_t x = 2166136261u;
    for (int i = 0; i < 8; ++i)
        x = (x ^ head[i]) * 16777619u;
    return mixed((x ^ sector) * 16777619u);
}

struct origin {
    std::uint64_t set = 0;
    std::uint32_t file = 0;
    std::uint64_t block = 0;
    std::uint32_t sector = 0;
    std::uint32_t generation = 0;
};

// The block of o as sweepfill --stamp writes it, word by word.
void make(std::uint32_t* w, const origin& o)
{
    for (std::uint32_t s = 0; s < 8; ++s) {
        std::uint32_t* h = w + s * 128;
        h[0] = 0x504d5453; // "STMP"
        h[1] = 1;
        h[2] = static_cast<std::uint32_t>(o.set);
        h[3] = static_cast<std::uint32_t>(o.set >> 32);
        h[4] = static_cast<std::uint32_t>(o.block);
        h[5] = static_cast<std::uint32_t>(o.block >> 32);
        h[6] = o.file;
        h[7] = o.generation;
        h[8] = s;
        h[9] = check_word(h, s);
        for (std::uint32_t j = 10; j < 128; ++j)
            h[j] = mixed(s * 128 + j + 0x9e3779b9u) ^ h[9];
    }
}

// What a sector says of itself: a whole header, and its fill.
struct reading {
    bool header = false;
    bool whole = false;
    origin from;
};

reading read(const std::uint32_t* h)
{
    reading r;
    if (h[0] != 0x504d5453 || h[1] != 1 || h[8] >= 8 || check_word(h, h[8]) != h[9])
        return r;
    r.header = true;
    r.from = {h[2] | std::uint64_t{h[3]} << 32, h[6], h[4] | std::uint64_t{h[5]} << 32, h[8], h[7]};
    r.whole = true;
    for (std::uint32_t j = 10; j < 128; ++j)
        r.whole = r.whole && h[j] == (mixed(h[8] * 128 + j + 0x9e3779b9u) ^ h[9]);
    return r;
}

int bits_between(std::uint32_t a, std::uint32_t b)
{
    int n = 0;
    for (std::uint32_t x = a ^ b; x != 0; x >>= 1)
        n += static_cast<int>(x & 1);
    return n;
}

std::string named(const origin& o)
{
    return "set " + std::to_string(o.set) + " file " + std::to_string(o.file) + " block " + std::to_string(o.block) +
           " sector " + std::to_string(o.sector) + " generation " + std::to_string(o.generation);
}

// The cause and what goes with it, as text both sides are written in.
std::string by_the_rules(const std::uint32_t* w, const std::uint32_t* own, const origin& e)
{
    bool uniform = true;
    for (int i = 1; i < 1024; ++i)
        uniform = uniform && w[i] == w[0];
    if (uniform)
        return w[0] == 123456 ? "marker" : w[0] == 0 ? "zeros" : "misplaced " + std::to_string(static_cast<word>(w[0]));
    std::string sectors;
    int wrong_sectors = 0;
    bool all_whole = true;
    origin first;
    bool one_block = true;
    for (std::uint32_t s = 0; s < 8; ++s) {
        if (std::memcmp(w + s * 128, own + s * 128, 512) == 0) {
            one_block = false;
            continue;
        }
        const reading r = read(w + s * 128);
        all_whole = all_whole && r.header && r.whole;
        if (!(r.header && r.whole))
            continue;
        if (wrong_sectors++ == 0)
            first = r.from;
        one_block = one_block && r.from.sector == s && r.from.set == first.set && r.from.file == first.file &&
                    r.from.block == first.block && r.from.generation == first.generation;
        sectors += " sector " + std::to_string(s) + " holds " + named(r.from);
    }
    if (all_whole) {
        if (one_block) {
            first.sector = 0;
            const char* why = first.set != e.set                               ? "foreign"
                              : first.file != e.file || first.block != e.block ? "misdirected"
                              : first.generation < e.generation                ? "stale"
                                                                               : "ahead";
            return std::string(why) + " holds " + named(first);
        }
        return "torn " + std::to_string(wrong_sectors) + sectors;
    }
    std::uint32_t wrong = 0;
    bool each_within_two = true;
    std::uint32_t bits = 0;
    std::string flips;
    for (int i = 0; i < 1024; ++i) {
        if (w[i] == own[i])
            continue;
        ++wrong;
        bits += static_cast<std::uint32_t>(bits_between(w[i], own[i]));
        each_within_two = each_within_two && bits_between(w[i], own[i]) <= 2;
        flips += " word " + std::to_string(i) + " holds " + std::to_string(static_cast<word>(w[i]));
    }
    if (wrong <= 8 && each_within_two)
        return "bitflips " + std::to_string(wrong) + " " + std::to_string(bits) + flips;
    int at = 0;
    while (w[at] == own[at])
        ++at;
    return "other " + std::to_string(wrong) + " word " + std::to_string(at) + " holds " +
           std::to_string(static_cast<word>(w[at]));
}

std::string named(const stamp::origin& o)
{
    return named(origin{o.set, o.file, o.block, o.sector, o.generation});
}

// What the audit's classifier says, in the words of by_the_rules.
std::string told(const audit::diagnosis& d)
{
    using audit::cause;
    switch (d.why) {
    case cause::marker:
    case cause::zeros: return audit::cause_name(d.why);
    case cause::misplaced: return "misplaced " + std::to_string(d.holds);
    case cause::stale:
    case cause::ahead:
    case cause::misdirected:
    case cause::foreign: return std::string(audit::cause_name(d.why)) + " holds " + named(d.from);
    case cause::torn: {
        std::string text = "torn " + std::to_string(d.sectors);
        for (std::uint32_t s = 0; s < 8; ++s)
            if (d.wrong_sectors >> s & 1)
                text += " sector " + std::to_string(s) + " holds " + named(d.sector_from[s]);
        return text;
    }
    case cause::bitflips: {
        std::string text = "bitflips " + std::to_string(d.words) + " " + std::to_string(d.bits);
        for (std::uint32_t i = 0; i < d.words; ++i)
            text += " word " + std::to_string(d.flips[i].word) + " holds " + std::to_string(d.flips[i].found);
        return text;
    }
    case cause::intact: return "intact";
    case cause::other: break;
    }
    return "other " + std::to_string(d.words) + " word " + std::to_string(d.first_wrong.word) + " holds " +
           std::to_string(d.first_wrong.found);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t HEAD = 20;
    if (size < HEAD)
        return 0;
    origin e;
    std::uint32_t block = 0;
    std::memcpy(&e.set, data, 8);
    std::memcpy(&e.file, data + 8, 4);
    std::memcpy(&block, data + 12, 4);
    std::memcpy(&e.generation, data + 16, 4);
    e.block = block;
    alignas(64) std::uint32_t own[1024];
    make(own, e);
    alignas(64) std::uint32_t w[1024];
    std::memcpy(w, own, sizeof w);
    std::memcpy(w, data + HEAD, std::min<std::size_t>(size - HEAD, sizeof w));

    const auto* words = reinterpret_cast<const word*>(w);
    const stamp::expected expected = stamp::expect({e.set, e.file, e.block, 0, e.generation});
    const bool same = std::memcmp(w, own, sizeof w) == 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzz::require(stamp::intact(pattern::const_block(words, 1024), expected) == same, input,
                  same ? "the block as the format writes it is not intact" : "a changed block is intact");
    if (same)
        return 0;
    audit::stamped_set set(e.generation, nullptr, 0);
    const std::string got = told(set.classify(pattern::const_block(words, 1024), expected));
    const std::string rules = by_the_rules(w, own, e);
    fuzz::require(got == rules, input, "classify gave " + got + ", the rules " + rules);
    return 0;
}
