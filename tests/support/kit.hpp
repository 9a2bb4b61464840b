// What the tests need to run the kit's programs as a user would: the built
// executables, real files in a scratch directory, and the three things a
// run gives back, kept apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kit {

// Path of a built program of the kit (or of a test fixture), by name.
std::string bin(const std::string& program);

struct result {
    std::string out;
    std::string err;
    int status = -1;        // exit status; -1 when the program was killed
    int signal = 0;         // the signal that killed it, if any
    bool timed_out = false; // killed (SIGKILL) for outliving run_options::timeout
};

struct run_options {
    std::string cwd;                               // working directory; empty: the test's
    std::string stdout_path;                       // send standard output to this file instead of a pipe
    std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE for the child, in bytes
    std::string stderr_path;                       // send standard error to this file instead of a pipe
    bool stderr_terminal = false;                  // standard error on a pseudo-terminal, read back into err
    std::vector<int> closed_fds;                   // descriptors the program starts with closed, e.g. {2}
    std::optional<std::uint64_t> open_files_limit; // RLIMIT_NOFILE for the child
    // Kill the program with SIGKILL if it has not ended by then; zero waits
    // for ever. A program that may never end may also never stop writing:
    // with a timeout, only the first 4 MiB of each stream are kept.
    std::chrono::milliseconds timeout{0};
};

// Far longer than a run a test expects to end takes; only a hang reaches it.
inline constexpr std::chrono::seconds RUN_DEADLINE{10};
// Options that kill a run outliving RUN_DEADLINE.
run_options with_deadline();

// Runs argv[0] (a path) with the given arguments and waits for it.
result run(const std::vector<std::string>& argv, const run_options& options = {});

// Shorthand: run the kit's program `program` with the arguments.
result run_kit(const std::string& program, const std::vector<std::string>& args,
               const run_options& options = {});

// Runs the kit's program with descriptor fd (standard output or error) a
// pipe whose reader is gone, SIGPIPE at its default as in a shell; the
// wait status.
int run_kit_into_closed_pipe(const std::string& program, const std::vector<std::string>& args, int fd);

// A fresh directory, removed with everything in it at the end of the test.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Bytes of blocks first .. first + count - 1 of a patterned file.
std::string patterned_bytes(std::int64_t count, std::int64_t first = 0);
// Bytes of one damaged block: 1024 words of the marker.
std::string marker_block();

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// The file indexes that the last run of a sweepfill journal acknowledged, in
// the order of its whole `ack` lines (a torn last line acknowledged nothing).
std::vector<int> journal_acknowledged(const std::string& journal);
// Writes a patterned file of `blocks` whole blocks.
void write_patterned(const std::string& path, std::int64_t blocks);
// Overwrites the 32-bit word at word index `word` of the file with value.
void poke_word(const std::string& path, std::int64_t word, std::int32_t value);
// Overwrites bytes of an existing file from byte offset on.
void write_at(const std::string& path, std::int64_t offset, const std::string& bytes);
// Overwrites block `block` of an existing file with the marker, as the
// corrupters do.
void mark_block(const std::string& path, std::int64_t block);

// A prefix of exactly `length` bytes under dir, its directories created (no
// single name may pass the file system's 255 bytes, so a long prefix has to
// be a path of several).
std::string prefix_of_length(const std::string& dir, std::size_t length);

// n copies of line.
std::string lines(const std::string& line, int n);
// The BAD BLOCK report for block value, and the read-error report for index.
std::string bad_block_line(std::int64_t value);
std::string read_error_line(int index);

// Whether text names block n as a number of its own ("block 3", not
// "block 30"), as diagnostics that say where they stopped do.
bool names_block(const std::string& text, std::int64_t n);

// Binds a UNIX socket at path and closes it; the socket file stays.
void make_socket(const std::string& path);

// Names with bytes a diagnostic must not pass on as they are, and the form
// the kit's diagnostics give them: control characters and backslashes
// escaped, UTF-8 left as it is.
struct odd_name {
    const char* label; // for a test's name
    std::string name;
    std::string escaped;
};
const std::vector<odd_name>& odd_names();
// Test output names the case, rather than print its bytes.
void PrintTo(const odd_name& n, std::ostream* os);

// Why a test that needs root, /dev/fuse or a loop device cannot run here;
// empty when it can.
std::string missing_root();

// The lines of text, without their newlines; a last line needs none.
std::vector<std::string> split_lines(const std::string& text);

// Polls ready() every interval until it holds (true) or deadline has passed
// (false). For what a test waits on that is not what it tests: a mount or a
// daemon coming up, a process stopping; the deadline only bounds how long a
// broken machine can hang the test.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds deadline,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10))
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// Waits up to deadline for a child of the test to end; true once it is
// reaped (or is no child to wait for).
bool reaped_within(pid_t pid, std::chrono::milliseconds deadline);

// Ends a child of the test: SIGTERM, then SIGKILL if it is still there
// after grace, and reaps it. A pid of 0 or less is nothing to end.
void end_child(pid_t pid, std::chrono::milliseconds grace);

} // namespace kit
