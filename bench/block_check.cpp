// block_check: the time the block check takes for one block and for one pair
// of blocks, with each clone of pattern::intact, next to the floor of a
// bare pass over the same bytes (memchr for a byte the block does not hold).
#include "clones.hpp"
#include "pattern.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>

namespace {

using pattern::BLOCK_WORDS;
using pattern::word;

// Block numbers 4 and 5 are made of the bytes 0, 4 and 5 only.
constexpr std::int64_t FIRST = 4;
constexpr int ABSENT_BYTE = 0xA5;

alignas(64) word buffer[2 * BLOCK_WORDS];

void fill_pair()
{
    pattern::fill(pattern::block(buffer, BLOCK_WORDS), FIRST);
    pattern::fill(pattern::block(buffer + BLOCK_WORDS, BLOCK_WORDS), FIRST + 1);
}

void count_blocks(benchmark::State& state, int blocks)
{
    const auto bytes = static_cast<std::int64_t>(blocks * pattern::BLOCK_SIZE);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
    using benchmark::Counter;
    state.counters["per_block"] = Counter(blocks, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

void block(benchmark::State& state, clones::check check)
{
    const pattern::const_block first(buffer, BLOCK_WORDS);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(check(first, pattern::block_value(FIRST)));
    }
    count_blocks(state, 1);
}

// As the pair verifier checks a read: two calls, one report for both.
void pair(benchmark::State& state, clones::check check)
{
    const pattern::const_block first(buffer, BLOCK_WORDS);
    const pattern::const_block second(buffer + BLOCK_WORDS, BLOCK_WORDS);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer);
        bool whole = check(first, pattern::block_value(FIRST));
        whole &= check(second, pattern::block_value(FIRST + 1));
        benchmark::DoNotOptimize(whole);
    }
    count_blocks(state, 2);
}

void bare_pass(benchmark::State& state, int blocks)
{
    const std::size_t bytes = static_cast<std::size_t>(blocks) * pattern::BLOCK_SIZE;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(std::memchr(buffer, ABSENT_BYTE, bytes));
    }
    count_blocks(state, blocks);
}

// A benchmark of a clone that gives another answer would time the wrong code.
bool clones_agree()
{
    pattern::const_block first(buffer, BLOCK_WORDS);
    buffer[7] = pattern::MARKER;
    bool agree = true;
    for (const char* name : clones::NAMES) {
        clones::clone c = clones::by_name(name);
        if (c.function != nullptr && c.function(first, pattern::block_value(FIRST))) {
            std::fprintf(stderr, "block_check: the %s clone passes a block with one wrong word\n", name);
            agree = false;
        }
    }
    fill_pair();
    return agree;
}

} // namespace

int main(int argc, char* argv[])
{
    fill_pair();
    if (!clones_agree())
        return 1;
    std::printf("block_check: the loader picks the %s clone on this processor\n", clones::dispatched_name());
    for (const char* name : clones::NAMES) {
        clones::clone c = clones::by_name(name);
        if (c.function == nullptr) {
            std::printf("block_check: no %s clone on this build or processor\n", name);
            continue;
        }
        benchmark::RegisterBenchmark((std::string("block/") + name).c_str(), block, c.function);
        benchmark::RegisterBenchmark((std::string("pair/") + name).c_str(), pair, c.function);
    }
    benchmark::RegisterBenchmark("floor/memchr/4096", bare_pass, 1);
    benchmark::RegisterBenchmark("floor/memchr/8192", bare_pass, 2);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
