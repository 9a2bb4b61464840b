/*
 * Reads a block number from text and overwrites that block of an existing file with markers.
 * damage_block opens the path, turns special files away, then seeks and writes; the first step
 * that falls short is told and makes the result false. block_argument, which serves the command
 * line, ends the program instead when parse_block gives nothing.
 */
#include "damage.hpp"

#include "member.hpp"
#include "pattern.hpp"
#include "program.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace damage {
namespace {

bool is_space(char c)
{
    // The range from tab to carriage return is codes 9 to 13, so newline, vertical tab and form
    // feed count too.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool seek_to(int fd, const char* path, std::int32_t block)
{
    // Widened before multiplying: block 524288 starts at byte 2147483648, which a 32-bit product
    // could not hold.
    const off_t offset = static_cast<off_t>(block) * static_cast<off_t>(pattern::BLOCK_SIZE);
    off_t rc = ::lseek(fd, offset, SEEK_SET);
    if (rc == offset)
        return true;
    diag(rc < 0 ? errno : 0, "%s: seek to block %d (byte %jd)%s: rc == (block * (4096)) failed", path, block,
         static_cast<intmax_t>(offset), rc < 0 ? "" : ": landed elsewhere");
    return false;
}

// Made by the compiler, not filled again for every file of a set.
alignas(64) constexpr auto MARKER_BLOCK = [] {
    std::array<pattern::word, pattern::BLOCK_WORDS> b{};
    b.fill(pattern::MARKER);
    return b;
}();

bool write_marker(int fd, const char* path, std::int32_t block)
{
    ssize_t rc = ::write(fd, MARKER_BLOCK.data(), pattern::BLOCK_SIZE);
    if (rc == static_cast<ssize_t>(pattern::BLOCK_SIZE))
        return true;
    // A short write sets no errno, so only a negative result passes one on.
    if (rc < 0)
        diag(errno, "%s: block %d: write: rc == (4096) failed", path, block);
    else
        diag(0, "%s: block %d: wrote %zd of 4096 bytes: rc == (4096) failed", path, block, rc);
    return false;
}

} // namespace

std::optional<std::int32_t> parse_block(const char* text)
{
    constexpr std::int64_t LIMIT = std::int64_t{1} << 31;
    while (is_space(*text))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    std::int64_t magnitude = 0;
    for (; is_digit(*text); ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        // Tested after each digit, so magnitude stays below 2^31 * 10 + 10 and no length of input
        // overflows 64 bits.
        if (magnitude > LIMIT)
            return std::nullopt;
    }
    // 2^31 itself fits only with a minus sign: "-2147483648" is accepted, "2147483648" is not.
    if (!negative && magnitude == LIMIT)
        return std::nullopt;
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::int32_t block_argument(const char* text)
{
    std::optional<std::int32_t> block = parse_block(text);
    if (!block) {
        diag(0, "%s: block number out of range (-2147483648 to 2147483647)", text);
        std::exit(status::USAGE);
    }
    return *block;
}

bool damage_block(const char* path, std::int32_t block)
{
    member::opened file = member::open(path, O_WRONLY);
    if (member::is_special(file.type)) {
        diag(0, "%s: not a patterned file: %s; nothing written", path, member::kind_phrase(file.type));
        return false;
    }
    int fd = file.fd;
    if (fd < 0) {
        diag(file.err, "%s: open for writing: fd > -1 failed", path);
        return false;
    }
    // The write runs only once the seek has landed, or it would hit another block.
    bool done = seek_to(fd, path, block) && write_marker(fd, path, block);
    ::close(fd);
    return done;
}

} // namespace damage
