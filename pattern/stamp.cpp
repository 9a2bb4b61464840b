#include "stamp.hpp"

#include <array>

namespace stamp {
namespace {

constexpr std::uint32_t FNV_BASIS = 2166136261u;
constexpr std::uint32_t FNV_PRIME = 16777619u;

// MurmurHash3's finaliser: every bit of the input moves half the output's.
constexpr std::uint32_t mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

// The fill before a sector's check word is laid over it: a word of its own
// for every place in the block, so that no two words of a sector are alike
// and a shifted or repeated stretch is seen for what it is.
constexpr auto FILL = [] {
    std::array<std::uint32_t, pattern::BLOCK_WORDS> t{};
    for (std::size_t w = 0; w < t.size(); ++w)
        t[w] = mix(static_cast<std::uint32_t>(w) + 0x9e3779b9u);
    return t;
}();

// Words 0 to 7 of a header: the same in every sector of a block.
void head(std::uint32_t (&h)[8], const origin& o)
{
    h[0] = MAGIC;
    h[1] = VERSION;
    h[2] = static_cast<std::uint32_t>(o.set);
    h[3] = static_cast<std::uint32_t>(o.set >> 32);
    h[4] = static_cast<std::uint32_t>(o.block);
    h[5] = static_cast<std::uint32_t>(o.block >> 32);
    h[6] = o.file;
    h[7] = o.generation;
}

// FNV-1a over words 0 to 7, then over the sector number, then mixed: the
// first part is made once per block, the last once per sector.
std::uint32_t hash_head(const std::uint32_t* h)
{
    std::uint32_t x = FNV_BASIS;
    for (int i = 0; i < 8; ++i)
        x = (x ^ h[i]) * FNV_PRIME;
    return x;
}

constexpr std::uint32_t check_of(std::uint32_t head_hash, std::uint32_t sector)
{
    return mix((head_hash ^ sector) * FNV_PRIME);
}

} // namespace

word fill_word(std::size_t w, std::uint32_t c)
{
    return static_cast<word>(FILL[w] ^ c);
}

expected expect(const origin& where)
{
    expected e;
    e.where = where;
    std::uint32_t h[8];
    head(h, where);
    const std::uint32_t x = hash_head(h);
    for (std::uint32_t s = 0; s < SECTORS; ++s)
        e.check[s] = check_of(x, s);
    return e;
}

void fill(pattern::block out, const expected& e)
{
    std::uint32_t h[8];
    head(h, e.where);
    for (std::size_t s = 0; s < SECTORS; ++s) {
        word* sector = out.data() + s * SECTOR_WORDS;
        for (int i = 0; i < 8; ++i)
            sector[i] = static_cast<word>(h[i]);
        sector[8] = static_cast<word>(s);
        sector[9] = static_cast<word>(e.check[s]);
        for (std::size_t j = HEADER_WORDS; j < SECTOR_WORDS; ++j)
            sector[j] = fill_word(s * SECTOR_WORDS + j, e.check[s]);
    }
}

// One pass over the block with nothing to branch on until the end, as the
// patterned check: the fill is the table under the sector's check word, so
// each word costs a load of the table and two xors, which the vector units
// take side by side; only the ten header words of each sector are laid out
// apart.
[[gnu::target_clones("avx512f", "avx2", "default")]] bool intact(pattern::const_block words, const expected& e)
{
    std::uint32_t h[8];
    head(h, e.where);
    const auto* in = reinterpret_cast<const std::uint32_t*>(words.data());
    std::uint32_t diff = 0;
    for (std::size_t s = 0; s < SECTORS; ++s) {
        const std::uint32_t* sector = in + s * SECTOR_WORDS;
        const std::uint32_t c = e.check[s];
        for (int i = 0; i < 8; ++i)
            diff |= sector[i] ^ h[i];
        diff |= (sector[8] ^ static_cast<std::uint32_t>(s)) | (sector[9] ^ c);
        std::uint32_t lanes[16] = {};
        for (std::size_t j = 16; j < SECTOR_WORDS; j += 16)
            for (std::size_t l = 0; l < 16; ++l)
                lanes[l] |= sector[j + l] ^ FILL[s * SECTOR_WORDS + j + l] ^ c;
        for (std::size_t j = HEADER_WORDS; j < 16; ++j)
            diff |= sector[j] ^ FILL[s * SECTOR_WORDS + j] ^ c;
        for (std::uint32_t l : lanes)
            diff |= l;
    }
    return diff == 0;
}

sector_reading read_sector(const word* sector)
{
    const auto* w = reinterpret_cast<const std::uint32_t*>(sector);
    sector_reading r;
    if (w[0] != MAGIC || w[1] != VERSION || w[8] >= SECTORS)
        return r;
    if (check_of(hash_head(w), w[8]) != w[9])
        return r;
    r.stamped = true;
    r.from.set = w[2] | static_cast<std::uint64_t>(w[3]) << 32;
    r.from.block = w[4] | static_cast<std::uint64_t>(w[5]) << 32;
    r.from.file = w[6];
    r.from.generation = w[7];
    r.from.sector = w[8];
    r.whole = true;
    for (std::size_t j = HEADER_WORDS; j < SECTOR_WORDS && r.whole; ++j)
        r.whole = w[j] == (FILL[w[8] * SECTOR_WORDS + j] ^ w[9]);
    return r;
}

block_reading read_block(pattern::const_block words)
{
    block_reading b;
    for (std::size_t s = 0; s < SECTORS; ++s) {
        const sector_reading r = read_sector(words.data() + s * SECTOR_WORDS);
        if (!r.stamped || (b.stamped && r.from.set != b.set))
            continue;
        if (!b.stamped || r.from.generation > b.generation)
            b.generation = r.from.generation;
        b.stamped = true;
        b.set = r.from.set;
    }
    return b;
}

} // namespace stamp
