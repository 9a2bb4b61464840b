// Both verifiers on files whose reads really fail with EIO: real patterned
// files served by eiofs, which fails chosen blocks through the page cache.
#include "program.hpp"
#include "eio_mount.hpp"
#include "kit.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace {

constexpr std::int64_t WORDS = 1024;

struct file_spec {
    int index;
    std::int64_t blocks;
    std::vector<std::int64_t> damaged = {}; // blocks with one wrong word
    std::vector<std::int64_t> eio = {};     // blocks whose reads fail
    std::int64_t tail = 0;                  // bytes past the last whole block
};

// Where the short-read stop is expected: file, first block of the read, count.
struct stop_at {
    int index;
    std::int64_t block;
    std::int64_t rc;
};

struct eio_case {
    const char* name;
    const char* program;
    std::vector<file_spec> files;
    std::vector<std::int64_t> bad; // BAD BLOCK values, in order
    std::vector<int> read_errors;  // indices of "Error reading file", in order
    std::optional<stop_at> stop = {};
    const char* prefix = "f";
};

// Makes the files in the backing directory and returns the faults to inject.
std::vector<eio_fault> make_files(const kit::temp_dir& backing, const eio_case& c)
{
    std::filesystem::create_directories(std::filesystem::path(backing / c.prefix).parent_path());
    std::vector<eio_fault> faults;
    for (const auto& f : c.files) {
        std::string name = c.prefix + std::to_string(f.index);
        kit::write_file(backing / name, kit::patterned_bytes(f.blocks) + std::string(f.tail, '\0'));
        // The last word, so that the check is seen to look at every one.
        for (auto block : f.damaged)
            kit::poke_word(backing / name, block * WORDS + WORDS - 1, -1);
        for (auto block : f.eio)
            faults.push_back({name, block});
    }
    return faults;
}

std::string expected_out(const eio_case& c)
{
    std::string out;
    for (int index : c.read_errors)
        out += kit::read_error_line(index);
    return out;
}

std::string expected_err(const eio_case& c, const eio_mount& mount)
{
    std::string err;
    for (auto value : c.bad)
        err += kit::bad_block_line(value);
    if (c.stop) {
        std::string condition = std::string(c.program) == "sweepverify" ? "rc == (4096)" : "rc == (4096*2)";
        err += std::string(c.program) + ": " + (mount / c.prefix) + std::to_string(c.stop->index) +
               ": block " + std::to_string(c.stop->block) + ": read returned " + std::to_string(c.stop->rc) +
               " bytes: " + condition + " failed\n";
    }
    return err;
}

class verify_eio : public testing::TestWithParam<eio_case> {};

TEST_P(verify_eio, reports_each_read_error_once_and_goes_on)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const auto& c = GetParam();
    kit::temp_dir backing;
    eio_mount mount(backing.path(), make_files(backing, c));

    auto r = kit::run_kit(c.program, {mount / c.prefix});

    EXPECT_EQ(r.out, expected_out(c));
    EXPECT_EQ(r.err, expected_err(c, mount));
    EXPECT_EQ(r.status, c.stop ? status::STOPPED : status::OK);
}

// Failures name the case rather than dump its bytes.
void PrintTo(const eio_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string case_name(const testing::TestParamInfo<eio_case>& info)
{
    return info.param.name;
}

// Damage placed after a failing block shows that the rest of the file is not read.
const eio_case ONE_BLOCK_CASES[] = {
    {"at_block_0", "sweepverify", {{0, 4, {}, {0}}}, {}, {0}},
    {"in_the_middle", "sweepverify", {{0, 8, {}, {4}}}, {}, {0}},
    {"at_the_last_block", "sweepverify", {{0, 8, {}, {7}}}, {}, {0}},
    {"after_bad_blocks_which_stay", "sweepverify", {{0, 8, {1, 3, 6}, {5}}}, {1, 3}, {0}},
    {"sweep_goes_on_with_the_next_index", "sweepverify", {{0, 4, {}, {2}}, {1, 4, {3}}, {2, 4}}, {3}, {0}},
    {"several_files_each_once_in_index_order",
     "sweepverify",
     {{0, 4, {}, {1}}, {3, 2, {}, {0}}, {7, 8, {}, {2, 5}}, {9, 4, {1}}},
     {1},
     {0, 3, 7}},
    {"in_a_directory_of_the_prefix",
     "sweepverify",
     {{4, 4, {2}, {3}}, {5, 4, {}, {0}}},
     {2},
     {4, 5},
     {},
     "sub/f"},
    // The partial last block fails before it can come back short.
    {"in_a_partial_last_block", "sweepverify", {{0, 2, {1}, {2}, 100}, {1, 2, {0}}}, {1, 0}, {0}},
    {"lines_stay_when_a_later_file_stops_the_run",
     "sweepverify",
     {{0, 4, {}, {1}}, {1, 2, {}, {}, 100}, {2, 4, {}, {0}}},
     {},
     {0},
     stop_at{1, 2, 100}},
};
INSTANTIATE_TEST_SUITE_P(sweepverify, verify_eio, testing::ValuesIn(ONE_BLOCK_CASES), case_name);

// An EIO on the second block of a pair reaches the program as a read of 4096
// bytes and then an EIO: still the file's read error, with the half pair
// left unchecked (damage in its first block goes unreported).
const eio_case PAIR_CASES[] = {
    {"first_block_of_the_first_pair", "sweepverifypair", {{0, 4, {}, {0}}}, {}, {0}},
    {"first_block_of_a_later_pair_after_a_bad_pair", "sweepverifypair", {{0, 8, {1}, {4}}}, {0}, {0}},
    {"second_block_of_the_first_pair", "sweepverifypair", {{0, 4, {}, {1}}}, {}, {0}},
    {"second_block_of_a_pair_after_a_bad_pair", "sweepverifypair", {{0, 8, {2}, {5}}}, {2}, {0}},
    {"second_block_leaves_the_half_pair_unchecked", "sweepverifypair", {{0, 8, {4}, {5}}}, {}, {0}},
    {"second_block_of_the_last_pair_sweep_goes_on",
     "sweepverifypair",
     {{0, 8, {}, {7}}, {1, 8, {5}}},
     {4},
     {0}},
    {"several_files_each_once_in_index_order",
     "sweepverifypair",
     {{0, 4, {}, {1}}, {2, 6, {}, {2, 3}}, {5, 4, {}, {3}}, {6, 4, {0}}},
     {0},
     {0, 2, 5}},
    {"odd_file_still_stops_the_run_at_end_of_file",
     "sweepverifypair",
     {{0, 4, {}, {3}}, {1, 3, {0}}, {2, 4, {}, {0}}},
     {0},
     {0},
     stop_at{1, 2, 4096}},
};
INSTANTIATE_TEST_SUITE_P(sweepverifypair, verify_eio, testing::ValuesIn(PAIR_CASES), case_name);

// A read error the user never saw must not end in success: the sweep still
// finishes (the later file's BAD BLOCK line is there), then says so once.
TEST(verify_eio, read_error_line_lost_on_a_full_stdout_ends_with_status_3)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir backing;
    kit::write_patterned(backing / "f0", 4);
    kit::write_patterned(backing / "f1", 4);
    kit::poke_word(backing / "f1", 2 * WORDS, -1);
    eio_mount mount(backing.path(), {{"f0", 1}});

    for (const char* program : {"sweepverify", "sweepverifypair"}) {
        kit::run_options to_full;
        to_full.stdout_path = "/dev/full";
        auto r = kit::run_kit(program, {mount / "f"}, to_full);

        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.err, kit::bad_block_line(2) + program +
                             ": could not write every report: No space left on device\n")
            << program;
        EXPECT_EQ(r.status, status::UNWRITTEN) << program;
    }
}

// What every case above stands on: eiofs fails the bad block, and only it.
TEST(eiofs, fails_reads_at_the_bad_block_and_serves_the_rest)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir backing;
    kit::write_patterned(backing / "f", 6);
    eio_mount mount(backing.path(), {{"f", 3}});

    int fd = ::open((mount / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string buffer(8192, '\0');
    EXPECT_EQ(::pread(fd, buffer.data(), 8192, 0), 8192);
    EXPECT_EQ(buffer, kit::patterned_bytes(2));
    EXPECT_EQ(::pread(fd, buffer.data(), 8192, 8192), 4096);
    EXPECT_EQ(buffer.substr(0, 4096), kit::patterned_bytes(1, 2));
    errno = 0;
    EXPECT_EQ(::pread(fd, buffer.data(), 8192, 3 * 4096), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::pread(fd, buffer.data(), 8192, 4 * 4096), 8192);
    EXPECT_EQ(buffer, kit::patterned_bytes(2, 4));
    ::close(fd);

    errno = 0;
    EXPECT_LT(::open((mount / "f").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
}

} // namespace
