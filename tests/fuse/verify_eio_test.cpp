// Both verifiers on files whose reads really fail with EIO: real patterned
// files served by eiofs, which fails chosen blocks through the page cache.
#include "eio_mount.hpp"
#include "kit.hpp"
#include "program.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t WORDS = 1024;

// The cases that hold for both verifiers run with each.
const char* const VERIFIERS[] = {"sweepverify", "sweepverifypair"};

// f1 of 4 blocks with a wrong word in block 2, after the file a case is
// about: its BAD BLOCK line shows that the sweep went on to the next index.
void write_next_file(const kit::temp_dir& backing)
{
    kit::write_patterned(backing / "f1", 4);
    kit::poke_word(backing / "f1", 2 * WORDS, -1);
}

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
struct lost_case {
    const char* name;
    std::string stdout_path;     // standard output, if not a pipe
    std::vector<int> closed_fds; // descriptors the verifier starts with closed
    int err;                     // why the line could not be written
};

void PrintTo(const lost_case& c, std::ostream* os)
{
    *os << c.name;
}

const lost_case LOST_CASES[] = {
    {"on_a_full_stdout", "/dev/full", {}, ENOSPC},
    // The first file opened must not take descriptor 1's place.
    {"on_a_closed_stdout", "", {STDOUT_FILENO}, EBADF},
};

class read_error_line_lost : public testing::TestWithParam<lost_case> {};

TEST_P(read_error_line_lost, ends_with_status_3)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const auto& c = GetParam();
    kit::temp_dir backing;
    kit::write_patterned(backing / "f0", 4);
    write_next_file(backing);
    eio_mount mount(backing.path(), {{"f0", 1}});
    kit::run_options options;
    options.stdout_path = c.stdout_path;
    options.closed_fds = c.closed_fds;

    for (const std::string program : VERIFIERS) {
        auto r = kit::run_kit(program, {mount / "f"}, options);

        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.err, kit::bad_block_line(2) + program +
                             ": could not write every report: " + std::strerror(c.err) + "\n")
            << program;
        EXPECT_EQ(r.status, status::UNWRITTEN) << program;
    }
}

INSTANTIATE_TEST_SUITE_P(verify_eio, read_error_line_lost, testing::ValuesIn(LOST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Reads that fail with another errno ---------------------------------------

// f0 of 8 blocks has a wrong word in block 1 and the failing block `at`;
// block 7 is damaged too, but lies past any failing block, so a report of
// it would mean the rest of the file was read. f1 follows, damaged at block
// 2: the sweep goes on with the next index.
struct errno_case {
    const char* name;
    const char* program;
    int err;
    std::int64_t at;
};

void PrintTo(const errno_case& c, std::ostream* os)
{
    *os << c.name;
}

class verify_errno : public testing::TestWithParam<errno_case> {};

TEST_P(verify_errno, is_told_once_and_the_sweep_goes_on)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const auto& c = GetParam();
    const std::string program = c.program;
    const bool pair = program == "sweepverifypair";
    kit::temp_dir backing;
    kit::write_patterned(backing / "f0", 8);
    kit::poke_word(backing / "f0", 1 * WORDS, -1);
    kit::poke_word(backing / "f0", 7 * WORDS, -1);
    write_next_file(backing);
    eio_mount mount(backing.path(), {{"f0", c.at, c.err}});

    auto r = kit::run_kit(program, {mount / "f"});

    // Block 1 is reported (as the pair 0 by the pair verifier) only when it
    // was read before the failing block.
    std::string before = c.at >= 2 ? kit::bad_block_line(pair ? 0 : 1) : "";
    std::string told = c.err == EIO ? ""
                                    : program + ": " + (mount / "f0") + ": block " + std::to_string(c.at) +
                                          ": read: " + std::strerror(c.err) + "\n";
    EXPECT_EQ(r.err, before + told + kit::bad_block_line(2));
    EXPECT_EQ(r.out, c.err == EIO ? kit::read_error_line(0) : "");
    EXPECT_EQ(r.status, c.err == EIO ? status::OK : status::UNREAD);
}

INSTANTIATE_TEST_SUITE_P(
    errors, verify_errno,
    testing::Values(errno_case{"sweepverify_estale_mid_file", "sweepverify", ESTALE, 4},
                    errno_case{"sweepverify_ebadmsg_at_block_0", "sweepverify", EBADMSG, 0},
                    errno_case{"sweepverify_enotconn_at_the_last_block", "sweepverify", ENOTCONN, 7},
                    errno_case{"sweepverify_eio_unchanged", "sweepverify", EIO, 4},
                    errno_case{"sweepverifypair_estale_first_of_a_pair", "sweepverifypair", ESTALE, 4},
                    errno_case{"sweepverifypair_ebadmsg_at_block_0", "sweepverifypair", EBADMSG, 0},
                    errno_case{"sweepverifypair_estale_second_of_a_pair", "sweepverifypair", ESTALE, 5},
                    errno_case{"sweepverifypair_eio_unchanged", "sweepverifypair", EIO, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory served by the same file system is still passed in silence.
TEST(verify_errno, directory_in_the_set_stays_silent)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir backing;
    ASSERT_EQ(::mkdir((backing / "f0").c_str(), 0755), 0);
    write_next_file(backing);
    eio_mount mount(backing.path(), {});
    for (const char* program : VERIFIERS) {
        auto r = kit::run_kit(program, {mount / "f"});
        EXPECT_EQ(r.err, kit::bad_block_line(2)) << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.status, status::OK) << program;
    }
}

// A stop outranks an unread file: the unread file is told, and the status
// is the stop's.
TEST(verify_errno, short_read_after_an_unread_file_still_gives_status_2)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir backing;
    kit::write_patterned(backing / "f0", 4);
    kit::write_file(backing / "f1", kit::patterned_bytes(2) + std::string(100, '\0'));
    eio_mount mount(backing.path(), {{"f0", 2, ESTALE}});
    for (const std::string program : VERIFIERS) {
        auto r = kit::run_kit(program, {mount / "f"});
        std::string condition = program == "sweepverify" ? "rc == (4096)" : "rc == (4096*2)";
        EXPECT_EQ(r.err, program + ": " + (mount / "f0") + ": block 2: read: " + std::strerror(ESTALE) +
                             "\n" + program + ": " + (mount / "f1") +
                             ": block 2: read returned 100 bytes: " + condition + " failed\n")
            << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.status, status::STOPPED) << program;
    }
}

// --- A server that dies in the middle of a sweep ------------------------------

// The read of f10 hangs; the server is killed while the verifier waits on
// it. The kernel fails that read, and every later open with ENOTCONN: the
// files that could not be read are told one by one, and the run does not
// end in silent success. The read itself fails with ECONNABORTED when the
// request the server never answered is what ends it, or with ENOTCONN when
// the page cache asks again after the connection is gone; which one comes
// is a race inside the kernel.
TEST(dead_server, files_it_could_no_longer_serve_are_told)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    constexpr int HUNG = 10;
    for (const std::string program : VERIFIERS) {
        kit::temp_dir backing;
        for (int j = 0; j < 1000; ++j)
            kit::write_patterned((backing / "f") + std::to_string(j), 2);
        kit::poke_word(backing / "f3", 0, -1);
        std::string hung_name = "f";
        hung_name += std::to_string(HUNG);
        eio_mount mount(backing.path(), {{hung_name, 0, EIO, eio_action::hang}});

        auto [r, hung] = run_while_waiting(mount, program, {mount / "f"},
                                           [&](std::optional<pid_t>) { mount.kill_server(); });

        ASSERT_TRUE(hung) << program << " never reached f" << HUNG << "; stderr: " << r.err;
        ASSERT_FALSE(r.timed_out) << program;
        const int read_error =
            r.err.find(std::strerror(ECONNABORTED)) != std::string::npos ? ECONNABORTED : ENOTCONN;
        std::string expected = kit::bad_block_line(0) + program + ": " + (mount / "f") +
                               std::to_string(HUNG) + ": block 0: read: " + std::strerror(read_error) + "\n";
        for (int j = HUNG + 1; j < 1000; ++j)
            expected += program + ": " + (mount / "f") + std::to_string(j) +
                        ": open: " + std::strerror(ENOTCONN) + "\n";
        EXPECT_EQ(r.err, expected) << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.status, status::UNREAD) << program;
    }
}

// --- A read interrupted by a signal --------------------------------------------

// The verifier's read of block 2 of f0 waits on the server; SIGSTOP
// interrupts it, the server answers the kernel's interrupt with EINTR, and
// once the verifier has stopped, SIGCONT lets it see the EINTR. Its read is
// made again, and the rest of the file is checked: the damage at block 6
// is reported, and the sweep goes on to f1.
TEST(interrupted_read, is_made_again_and_the_file_checked_to_its_end)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    for (const std::string program : VERIFIERS) {
        kit::temp_dir backing;
        kit::write_patterned(backing / "f0", 8);
        kit::poke_word(backing / "f0", 6 * WORDS, -1);
        write_next_file(backing);
        eio_mount mount(backing.path(), {{"f0", 2, EIO, eio_action::interrupt}});

        bool stopped_in_time = false;
        auto [r, waited] = run_while_waiting(mount, program, {mount / "f"}, [&](std::optional<pid_t> reader) {
            if (reader)
                stopped_in_time = stop_and_continue(*reader);
        });

        ASSERT_TRUE(waited) << program << " never read block 2 of f0; stderr: " << r.err;
        EXPECT_TRUE(stopped_in_time) << program << " did not stop";
        ASSERT_FALSE(r.timed_out) << program;
        EXPECT_EQ(r.err, kit::bad_block_line(6) + kit::bad_block_line(2)) << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.status, status::OK) << program;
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
