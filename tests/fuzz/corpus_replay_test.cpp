// Every input of a harness's committed corpus, replayed through the harness
// in the ordinary builds (and under their sanitizers), so that an input that
// once broke an invariant keeps being checked without clang or libFuzzer.
#include "kit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(CorpusReplay, EveryCommittedInputHoldsTheHarnessInvariants)
{
    int replayed = 0;
    for (const auto& input : std::filesystem::directory_iterator(SWEEPKIT_CORPUS)) {
        const std::string bytes = kit::read_file(input.path());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0) << "no corpus in " << SWEEPKIT_CORPUS;
}
