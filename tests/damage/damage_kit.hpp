// What the corrupters' tests need beyond the shared kit: the bytes a file
// must hold after damage, worked out without the programs' code; a watch
// that tells which files a run opened or wrote; scratch file systems that
// run out of space or refuse writes; and a run as a user without rights.
#pragma once

#include "kit.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace dkit {

inline constexpr std::int64_t BLOCK = 4096;

// bytes with block `block` overwritten by the marker, grown with zero bytes
// first when the block lies past the end, as a seek-and-write leaves it.
std::string damaged(std::string bytes, std::int64_t block);

// Where two byte strings first part, in words a failure message can hold
// (a whole set's bytes would drown it); empty when they are equal.
std::string first_difference(const std::string& actual, const std::string& expected);

// The bytes of files prefix0 .. prefix<count - 1>; a missing file reads as
// MISSING and anything but a regular file as NOT_A_FILE, so that neither
// compares equal to any real contents.
inline const std::string MISSING = "<missing>";
inline const std::string NOT_A_FILE = "<not a regular file>";
std::vector<std::string> read_set(const std::string& prefix, int count);
// Holds every file of a set against its expected bytes, naming the index.
void expect_set(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

// size bytes of path from byte offset on, for files too big to read whole.
std::string read_at(const std::string& path, std::int64_t offset, std::size_t size);
std::int64_t file_size(const std::string& path);

// A stop as the corrupters must end one: one line on standard error that
// names the program and the file and quotes the failed condition, with the
// system's error text when err is not 0; nothing on standard output; status
// 2, reached by exiting, not by a signal.
void expect_stop(const kit::result& r, const std::string& program, const std::string& file,
                 const std::string& condition, int err);
// A special file refused before anything was written: exactly the line
// "program: file: not a patterned file: <phrase>; nothing written", status
// 2, within kit::RUN_DEADLINE.
void expect_special_refused(const kit::result& r, const std::string& program, const std::string& file,
                            const std::string& phrase);

// Options that start the program with these descriptors closed.
kit::run_options with_closed(std::vector<int> fds);

// A run that did its work and said nothing.
void expect_silent_success(const kit::result& r);
// A stop with standard error closed, so nowhere to tell it: status 2,
// reached by exiting, and nothing on either stream.
void expect_silent_stop(const kit::result& r);
// The usage line, and nothing else.
void expect_usage(const kit::result& r);
// A refused command line: one line naming the program, status 1.
void expect_refused(const kit::result& r, const std::string& program);

// Which entries of one directory were opened or written, seen by inotify from
// the moment the watch is made: a run that never opens a file leaves no trace
// in its bytes, so only the kernel can tell.
class dir_watch {
  public:
    explicit dir_watch(const std::string& dir);
    ~dir_watch();
    dir_watch(const dir_watch&) = delete;
    dir_watch& operator=(const dir_watch&) = delete;

    const std::set<std::string>& opened();
    const std::set<std::string>& modified();

  private:
    void collect();
    int fd_;
    std::set<std::string> opened_;
    std::set<std::string> modified_;
};

// A tmpfs mounted on a fresh directory for the test's lifetime. Needs root
// and the right to mount; why not, when it cannot be had.
class scratch_fs {
  public:
    explicit scratch_fs(const std::string& options);
    ~scratch_fs();
    scratch_fs(const scratch_fs&) = delete;
    scratch_fs& operator=(const scratch_fs&) = delete;

    // Empty when mounted; otherwise the reason, for GTEST_SKIP.
    const std::string& missing() const { return missing_; }
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    // Makes the mounted file system read-only; throws if it cannot.
    void make_read_only();
    // Writes a file that takes all the space left, so that the next block
    // any file needs is refused with ENOSPC.
    void fill_up();

  private:
    kit::temp_dir dir_;
    std::string missing_;
};

// The command line that runs the kit's program as the unprivileged user
// nobody, for whom permission bits hold even when the test runs as root.
std::vector<std::string> as_nobody(const std::string& program, const std::vector<std::string>& args);

// A command-line argument as a test's name can carry it: control characters
// escaped, and a long run cut short with its length told.
std::string shown(const std::string& text);

// Lets a user without rights reach and change what lies in dir.
void open_up(const std::string& dir);

} // namespace dkit
