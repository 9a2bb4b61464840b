/*
 * Builds the expected contents of damaged files, checks how a run of a program ended, and sets up
 * the conditions some tests need: a watched directory, a small tmpfs, another user. The
 * expectation helpers record gtest failures, while a system call that fails in the kit's own work
 * mostly throws through fail(). A mount that cannot be made is kept as a reason instead, so that a
 * test can skip. A directory watch has to exist before the run it observes, and its events are
 * read only when asked for.
 */
#include "damage_kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace dkit {
namespace {

// Reads errno as the earlier call left it, so call it straight after the failure or restore errno
// first, as fill_up does.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

// Works on its own copy of bytes. The block must not be negative, since the offset is cast to an
// unsigned size.
std::string damaged(std::string bytes, std::int64_t block)
{
    auto start = static_cast<std::size_t>(block * BLOCK);
    // A write past the end leaves a gap that reads as zeros: block 5 of a 2-block file gives 6
    // blocks, with 2 to 4 zero and 5 the marker.
    if (bytes.size() < start + BLOCK)
        bytes.resize(start + BLOCK, '\0');
    bytes.replace(start, BLOCK, kit::marker_block());
    return bytes;
}

// Returns an empty string when both are equal. Tests compare the result with "", so a failure
// prints one position instead of whole files.
std::string first_difference(const std::string& actual, const std::string& expected)
{
    std::size_t n = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i)
        if (actual[i] != expected[i])
            return "first difference at byte " + std::to_string(i) + " (block " + std::to_string(i / BLOCK) +
                   ")";
    // Reached only when the common part is equal, so one string is a prefix of the other.
    if (actual.size() != expected.size())
        return "length " + std::to_string(actual.size()) + ", expected " + std::to_string(expected.size());
    return {};
}

// Entry j always belongs to file j: a file that cannot be read as a regular one gets a placeholder
// rather than being left out.
std::vector<std::string> read_set(const std::string& prefix, int count)
{
    std::vector<std::string> set;
    for (int j = 0; j < count; ++j) {
        std::string name = prefix + std::to_string(j);
        struct stat st {};
        // stat follows links, so a dangling link counts as missing and a link to a device as not a
        // file.
        if (::stat(name.c_str(), &st) != 0)
            set.push_back(MISSING);
        else if (!S_ISREG(st.st_mode))
            set.push_back(NOT_A_FILE);
        else
            set.push_back(kit::read_file(name));
    }
    return set;
}

void expect_set(const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    // Must stop here on a mismatch, because the loop indexes both vectors by the size of actual.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t j = 0; j < actual.size(); ++j)
        EXPECT_EQ(first_difference(actual[j], expected[j]), "") << "file " << j;
}

std::string read_at(const std::string& path, std::int64_t offset, std::size_t size)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("open " + path);
    std::string bytes(size, '\0');
    ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
    ::close(fd);
    if (n < 0)
        fail("pread " + path);
    // A range that runs past the end of the file comes back shorter, and one wholly past it comes
    // back empty.
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

// The length and not the space used: the holes of a sparse file count.
std::int64_t file_size(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        fail("stat " + path);
    return st.st_size;
}

namespace {

// Whether line holds file as a whole name: "p1" must not pass for "p10".
bool names_file(const std::string& line, const std::string& file)
{
    // Goes on after a rejected match, because the whole name may still follow: in "p10 p1" the
    // second match is the one that counts for "p1".
    for (auto at = line.find(file); at != std::string::npos; at = line.find(file, at + 1)) {
        auto after = at + file.size();
        if (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after])))
            return true;
    }
    return false;
}

void expect_one_line(const std::string& err, const std::string& program)
{
    EXPECT_EQ(err.rfind(program + ": ", 0), 0u) << "the line does not begin with the program's name";
    // back() needs a non-empty string. The assertion leaves only this helper, and the caller's
    // remaining checks still run.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "not exactly one line";
}

} // namespace

// A stop is status 2 with one line on standard error; a refused argument, in expect_refused, is
// status 1.
void expect_stop(const kit::result& r, const std::string& program, const std::string& file,
                 const std::string& condition, int err)
{
    SCOPED_TRACE("standard error: " + r.err);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    expect_one_line(r.err, program);
    EXPECT_TRUE(names_file(r.err, file)) << "the file is not named";
    EXPECT_NE(r.err.find(condition), std::string::npos) << "the condition " << condition << " is not quoted";
    // Pass 0 when no system call failed, as for a short write or a seek that landed elsewhere:
    // there is no error text to look for.
    if (err != 0) {
        EXPECT_NE(r.err.find(std::strerror(err)), std::string::npos) << "the error text is missing";
    }
}

void expect_special_refused(const kit::result& r, const std::string& program, const std::string& file,
                            const std::string& phrase)
{
    ASSERT_FALSE(r.timed_out) << program << " was still running after " << kit::RUN_DEADLINE.count() << " s";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, program + ": " + file + ": not a patterned file: " + phrase + "; nothing written\n");
}

kit::run_options with_closed(std::vector<int> fds)
{
    kit::run_options options;
    options.closed_fds = std::move(fds);
    return options;
}

void expect_silent_success(const kit::result& r)
{
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// For runs whose standard error is closed: the status alone tells of the stop.
void expect_silent_stop(const kit::result& r)
{
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

void expect_usage(const kit::result& r)
{
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: corrupt <filename> <block to corrupt>\n");
}

void expect_refused(const kit::result& r, const std::string& program)
{
    SCOPED_TRACE("standard error: " + r.err);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_one_line(r.err, program);
}

// Non-blocking, so that collect() can drain the queue and return instead of waiting. Events come
// from any process, the test's own included, so a test should query the watch before it reads the
// files itself.
dir_watch::dir_watch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (fd_ < 0)
        fail("inotify_init1");
    if (::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_MODIFY) < 0)
        fail("inotify_add_watch " + dir);
}

dir_watch::~dir_watch()
{
    ::close(fd_);
}

// Names are relative to the watched directory and add up over the watch's life; nothing clears
// them between runs.
const std::set<std::string>& dir_watch::opened()
{
    collect();
    return opened_;
}

const std::set<std::string>& dir_watch::modified()
{
    collect();
    return modified_;
}

// The kernel queues each event as the system call happens, so once the
// program has been waited for, all of its events are there to read.
void dir_watch::collect()
{
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0)
            fail("read inotify");
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            // With events lost, an empty set would no longer prove that a file was left alone.
            if (event->mask & IN_Q_OVERFLOW)
                throw std::runtime_error("inotify queue overflowed: events were lost");
            // Events on the directory itself carry no name and are skipped.
            if (event->len > 0) {
                std::string name = event->name;
                if (event->mask & IN_OPEN)
                    opened_.insert(name);
                if (event->mask & IN_MODIFY)
                    modified_.insert(name);
            }
            // Records vary in length: len counts the name with its padding, which keeps the next
            // header aligned.
            p += sizeof(inotify_event) + event->len;
        }
    }
}

scratch_fs::scratch_fs(const std::string& options)
{
    if (::geteuid() != 0) {
        missing_ = "mounting a tmpfs needs root";
        return;
    }
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        missing_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
}

// An empty missing_ means the mount succeeded. This body runs before dir_ is destroyed, so the
// tmpfs is detached first.
scratch_fs::~scratch_fs()
{
    if (missing_.empty())
        ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void scratch_fs::make_read_only()
{
    // A remount replaces the flags, so those of the first mount are given again.
    const unsigned long flags = MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV;
    if (::mount(nullptr, dir_.path().c_str(), nullptr, flags, nullptr) != 0)
        fail("remount read-only " + dir_.path());
}

void scratch_fs::fill_up()
{
    std::string name = dir_ / "filler";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail("create " + name);
    const std::string block(BLOCK, 'f');
    ssize_t n;
    // A short write still counts as progress; the loop ends at the write that can place nothing.
    while ((n = ::write(fd, block.data(), block.size())) > 0) {
    }
    // Saved because close() may change errno, and put back below for fail().
    int err = errno;
    ::close(fd);
    if (n == 0 || err != ENOSPC) {
        errno = err;
        fail("filling " + dir_.path() + " did not end with ENOSPC");
    }
}

// setpriv replaces itself with the program, so the status and output are the program's own.
// Changing the user this way needs root.
std::vector<std::string> as_nobody(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  kit::bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string shown(const std::string& text)
{
    // Counts bytes of the input, not of the escaped output: 100 nines show as 24 in quotes, then
    // "... (100 bytes)".
    constexpr std::size_t KEPT = 24;
    std::string out = "\"";
    for (char c : text.substr(0, KEPT)) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\v':
            out += "\\v";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    out += "\"";
    if (text.size() > KEPT)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// Lets another user, such as the one as_nobody switches to, enter dir, so that a refusal comes
// from the file's own mode.
void open_up(const std::string& dir)
{
    if (::chmod(dir.c_str(), 0777) != 0)
        fail("chmod " + dir);
}

} // namespace dkit
