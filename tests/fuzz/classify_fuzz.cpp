// Any block and any block number k must get exactly the cause the rules
// give, with the figures that go with it, as a plain reading of the rules
// works them out here, word by word, sharing no code with the audit's.
//
// Input: 4 bytes of k (host order), then up to 4096 bytes laid over a block
// that starts as k's own pattern, so that short inputs make blocks with a
// few words changed. Only k's low 32 bits reach a word, so 4 bytes are any k.
#include "classify.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using pattern::word;

struct expected {
    audit::cause why = audit::cause::intact;
    word holds = 0;
    std::uint32_t words = 0;
    std::uint32_t bits = 0;
    std::uint32_t sectors = 0;
    std::string where; // the flipped words, the wrong sectors, or the first wrong word
};

int bits_between(word a, word b)
{
    auto x = static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b);
    int n = 0;
    for (; x != 0; x >>= 1)
        n += static_cast<int>(x & 1);
    return n;
}

bool every_word_is(const word* w, word value)
{
    for (int i = 0; i < 1024; ++i)
        if (w[i] != value)
            return false;
    return true;
}

expected by_the_rules(const word* w, std::uint32_t k)
{
    const auto v = static_cast<word>(k);
    expected e;
    if (every_word_is(w, v))
        return e;
    if (every_word_is(w, 123456)) {
        e.why = audit::cause::marker;
        return e;
    }
    if (every_word_is(w, 0)) {
        e.why = audit::cause::zeros;
        return e;
    }
    if (every_word_is(w, w[0])) {
        e.why = audit::cause::misplaced;
        e.holds = w[0];
        return e;
    }
    std::uint32_t wrong = 0;
    std::uint32_t bits = 0;
    bool each_within_two = true;
    for (int i = 0; i < 1024; ++i) {
        if (w[i] == v)
            continue;
        ++wrong;
        bits += static_cast<std::uint32_t>(bits_between(w[i], v));
        if (bits_between(w[i], v) > 2)
            each_within_two = false;
    }
    if (wrong >= 1 && wrong <= 8 && each_within_two) {
        e.why = audit::cause::bitflips;
        e.words = wrong;
        e.bits = bits;
        for (int i = 0; i < 1024; ++i)
            if (w[i] != v)
                e.where += " word " + std::to_string(i) + " holds " + std::to_string(w[i]);
        return e;
    }
    int whole_sectors = 0;
    int empty_sectors = 0;
    for (int s = 0; s < 8; ++s) {
        int right = 0;
        for (int i = 0; i < 128; ++i)
            right += w[s * 128 + i] == v;
        whole_sectors += right == 128;
        empty_sectors += right == 0;
        if (right == 0)
            e.where += " sector " + std::to_string(s);
    }
    if (whole_sectors > 0 && whole_sectors + empty_sectors == 8) {
        e.why = audit::cause::torn;
        e.sectors = static_cast<std::uint32_t>(empty_sectors);
        return e;
    }
    e.why = audit::cause::other;
    e.words = wrong;
    int first = 0;
    while (w[first] == v)
        ++first;
    e.where = " word " + std::to_string(first) + " holds " + std::to_string(w[first]);
    return e;
}

std::string shown(audit::cause why, word holds, std::uint32_t words, std::uint32_t bits,
                  std::uint32_t sectors, const std::string& where)
{
    return std::string(audit::cause_name(why)) + " holds " + std::to_string(holds) + " words " +
           std::to_string(words) + " bits " + std::to_string(bits) + " sectors " + std::to_string(sectors) +
           " at" + where;
}

// Where classify says the block is wrong, in the words of by_the_rules.
std::string where(const audit::diagnosis& d)
{
    std::string text;
    if (d.why == audit::cause::bitflips)
        for (std::uint32_t i = 0; i < d.words; ++i)
            text += " word " + std::to_string(d.flips[i].word) + " holds " + std::to_string(d.flips[i].found);
    if (d.why == audit::cause::torn)
        for (int s = 0; s < 8; ++s)
            if (d.wrong_sectors >> s & 1)
                text += " sector " + std::to_string(s);
    if (d.why == audit::cause::other)
        text = " word " + std::to_string(d.first_wrong.word) + " holds " + std::to_string(d.first_wrong.found);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint32_t k;
    std::memcpy(&k, data, sizeof k);
    alignas(64) word block[1024];
    for (word& w : block)
        w = static_cast<word>(k);
    const std::size_t laid = std::min<std::size_t>(size - 4, sizeof block);
    std::memcpy(block, data + 4, laid);

    const audit::diagnosis got = audit::classify(pattern::const_block(block, 1024), k);
    const expected rules = by_the_rules(block, k);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string g = shown(got.why, got.holds, got.words, got.bits, got.sectors, where(got));
    const std::string r = shown(rules.why, rules.holds, rules.words, rules.bits, rules.sectors, rules.where);
    fuzz::require(g == r, input, "classify gave " + g + ", the rules " + r);
    fuzz::require((pattern::mismatches(pattern::const_block(block, 1024), static_cast<word>(k)) == 0) ==
                      (got.why == audit::cause::intact),
                  input, "the block count and the cause disagree on whether the block is intact");
    fuzz::require(pattern::intact(pattern::const_block(block, 1024), static_cast<word>(k)) ==
                      (got.why == audit::cause::intact),
                  input, "the block check and the cause disagree on whether the block is intact");
    return 0;
}
