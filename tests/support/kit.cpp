/*
 * Starts programs as child processes and hands back their output and how they ended, and builds
 * and damages the files that such runs work on. A run goes through fork, exec_child() in the
 * child, then drain() and reap() in the parent, in that order, since the output has to be read to
 * its end before a blocking wait can be trusted to return. One deadline, fixed just after the
 * fork, bounds both parent steps. Patterned files consist of 4096-byte blocks filled with their
 * own block number, and the damaging helpers overwrite parts of them in place. Failed system calls
 * mostly surface as exceptions, which end the test.
 */
#include "kit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kit {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t KEPT_WITH_TIMEOUT = 4 << 20;

// The reason in the message is whatever errno holds on entry.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Child side of run(): never returns.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const run_options& options, int out_fd,
                             int err_fd)
{
    // Setup that fails in the child cannot throw into the test, so it shows as exit status 126,
    // while a failed exec shows as 127.
    if (!options.stdout_path.empty()) {
        int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            _exit(126);
        out_fd = fd;
    }
    if (!options.stderr_path.empty()) {
        int fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            _exit(126);
        err_fd = fd;
    }
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::close(STDIN_FILENO);
    ::open("/dev/null", O_RDONLY);
    // The output files are opened before this, so their relative paths count from the test's
    // directory; a relative argv[0] is looked up from the new one.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
        _exit(126);
    // Soft and hard limit are set alike, so an unprivileged program cannot raise its own limit
    // again.
    if (options.file_size_limit) {
        rlimit limit{*options.file_size_limit, *options.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // This has to follow the redirections: closing 2 any earlier would be undone by the dup2 onto
    // it.
    for (int fd : options.closed_fds)
        ::close(fd);
    // Comes after the opens above, which a low limit could otherwise make fail.
    if (options.open_files_limit) {
        rlimit limit{*options.open_files_limit, *options.open_files_limit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. It does not search PATH, so
    // argv[0] must be a path, and argv must not be empty.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv failed. _exit leaves alone the exit handlers and unflushed stdio
    // buffers copied from the test process.
    _exit(127);
}

// Milliseconds left until deadline for poll: -1 without one, 0 once passed.
int poll_timeout(const std::optional<steady::time_point>& deadline)
{
    if (!deadline)
        return -1;
    // Rounds up so that poll does not time out early: 2.3 ms left becomes 3, where rounding down
    // would end the wait before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads both pipes to their end together, so that neither can fill and
// block the child. Kills the child at the deadline, if there is one, and
// says whether it did.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, pid_t pid,
           std::optional<steady::time_point> deadline)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    // Without a deadline npos serves as no limit at all.
    const std::size_t kept = deadline ? KEPT_WITH_TIMEOUT : std::string::npos;
    bool killed = false;
    int open_fds = 2;
    char chunk[65536];
    while (open_fds > 0) {
        int ready = ::poll(fds, 2, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        // poll returns 0 only when a deadline was given. Clearing it makes the following polls
        // wait without limit for both streams to end, so output written before the kill is still
        // collected. The deadline is this function's own copy; reap() learns of the kill through
        // the returned flag.
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            deadline.reset();
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // Testing for any event, not just POLLIN, also catches a hang-up, which the read below
            // then turns into an end of stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                // Output beyond the limit is read and dropped, so the child does not block on a
                // full pipe. With 4194304 bytes kept and 4190000 already held, room is 4304, and a
                // full chunk of 65536 adds only those.
                auto room = kept - std::min(kept, sinks[i]->size());
                sinks[i]->append(chunk, std::min(room, static_cast<std::size_t>(n)));
            } else {
                ::close(fds[i].fd);
                // Read errors count as the end too: on Linux the parent's side of a
                // pseudo-terminal gives EIO, not 0, once the other side is closed. poll skips
                // negative descriptors, so the finished stream drops out while the other goes on.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    return killed;
}

// Reaps the child; one that closed its streams may still outlive the
// deadline, and is killed then.
int reap(pid_t pid, std::optional<steady::time_point> deadline, bool& killed)
{
    int wstatus = 0;
    while (true) {
        // Polls only while a deadline is still to be enforced; with none, or after a kill, it
        // blocks. A result of 0 therefore implies that deadline holds a value, which the
        // dereference below relies on.
        pid_t r = ::waitpid(pid, &wstatus, deadline && !killed ? WNOHANG : 0);
        if (r == pid)
            return wstatus;
        if (r < 0 && errno != EINTR)
            fail("waitpid");
        if (r == 0 && steady::now() >= *deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        } else if (r == 0) {
            // waitpid takes no timeout, so the wait is made of short sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

} // namespace

std::string bin(const std::string& program)
{
    return std::string(SWEEPKIT_BIN_DIR) + "/" + program;
}

run_options with_deadline()
{
    run_options options;
    options.timeout = RUN_DEADLINE;
    return options;
}

result run(const std::vector<std::string>& argv, const run_options& options)
{
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the program. The copies that dup2 puts on
    // descriptors 1 and 2 do not inherit the flag and survive the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    // If stderr_path is set as well, the file wins in exec_child() and err stays empty. With
    // default terminal settings, Linux gives each newline back as \r\n.
    if (options.stderr_terminal) {
        // The terminal's side for the child; the parent reads the other.
        if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0)
            fail("openpty");
        ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        exec_child(argv, options, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends had to be closed first: a copy left open here would keep drain()
    // from seeing the end of the streams. A timeout of zero or less leaves the deadline unset.
    std::optional<steady::time_point> deadline;
    if (options.timeout.count() > 0)
        deadline = steady::now() + options.timeout;
    result r;
    bool killed = drain(out_pipe[0], err_pipe[0], r.out, r.err, pid, deadline);
    int wstatus = reap(pid, deadline, killed);
    // A run killed at its deadline normally ends with status -1 and signal SIGKILL, but a program
    // that exits just before the signal lands has timed_out set beside a real exit status.
    r.timed_out = killed;
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    return r;
}

result run_kit(const std::string& program, const std::vector<std::string>& args, const run_options& options)
{
    std::vector<std::string> argv{bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

// The read end is closed before the fork, so no reader exists at any point of the program's life.
// Only fd is redirected; the other descriptors are the test's own. The result is the raw wait
// status, to be taken apart with WIFEXITED and its kin.
int run_kit_into_closed_pipe(const std::string& program, const std::vector<std::string>& args, int fd)
{
    std::vector<std::string> argv{bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // The pointers lead into argv's strings, so argv must not change from here on.
    for (std::string& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int ends[2];
    if (::pipe(ends) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    ::close(ends[0]);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The test's own disposition of SIGPIPE is not the user's shell's.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(ends[1], fd);
        ::execv(pointers[0], pointers.data());
        _exit(127);
    }
    ::close(ends[1]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    return wstatus;
}

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sweepkit.XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why pattern is kept as the path.
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    // Taking the error code keeps remove_all from throwing for file system errors out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A block is 1024 copies of its number as a 32-bit word in the machine's byte order. For example,
// count 2 and first 5 give 8192 bytes: 1024 words of 5, then 1024 of 6. A count of 0 gives an
// empty string; a negative one is not valid.
std::string patterned_bytes(std::int64_t count, std::int64_t first)
{
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(count) * 4096);
    for (std::int64_t k = first; k < first + count; ++k) {
        auto value = static_cast<std::int32_t>(k);
        for (int w = 0; w < 1024; ++w)
            bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return bytes;
}

// Built like an ordinary block of number 123456, so in a patterned file the marker stands out in
// every block but that one.
std::string marker_block()
{
    return patterned_bytes(1, 123456);
}

void write_file(const std::string& path, const std::string& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail("create " + path);
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            fail("write " + path);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string read_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("open " + path);
    std::string bytes;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0)
        fail("read " + path);
    return bytes;
}

std::vector<int> journal_acknowledged(const std::string& journal)
{
    std::vector<int> files;
    for (const auto& line : split_lines(read_file(journal))) {
        // A run line drops what earlier runs acknowledged. An ack line counts only if " check " is
        // followed by exactly 8 characters, which tells a torn line from a whole one: "ack file 3
        // check 0a1b2c3d" yields 3, but with its last characters cut off, " check " no longer sits
        // 15 from the end.
        if (line.rfind("run ", 0) == 0)
            files.clear();
        else if (line.rfind("ack ", 0) == 0 && line.size() > 16 && line.compare(line.size() - 15, 7, " check ") == 0)
            files.push_back(std::stoi(line.substr(line.find(" file ") + 6)));
    }
    return files;
}

void write_patterned(const std::string& path, std::int64_t blocks)
{
    write_file(path, patterned_bytes(blocks));
}

// The offset is word * 4, so word 1024 is the first of block 1, at byte 4096. The file is opened
// without O_CREAT or O_TRUNC: it must exist, and its other bytes stay.
void poke_word(const std::string& path, std::int64_t word, std::int32_t value)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        fail("open " + path);
    if (::pwrite(fd, &value, sizeof value, static_cast<off_t>(word * 4)) != sizeof value)
        fail("pwrite " + path);
    ::close(fd);
}

void write_at(const std::string& path, std::int64_t offset, const std::string& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        fail("open " + path);
    // A short write is treated as a failure, not continued. Writing past the end makes the file
    // longer.
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size()))
        fail("pwrite " + path);
    ::close(fd);
}

void mark_block(const std::string& path, std::int64_t block)
{
    write_at(path, block * 4096, marker_block());
}

std::string prefix_of_length(const std::string& dir, std::size_t length)
{
    std::string prefix = dir + "/";
    if (prefix.size() >= length)
        throw std::invalid_argument("prefix_of_length: " + dir + " is already too long");
    constexpr std::size_t NAME_MAX_BYTES = 255;
    // Each round adds 200 letters and a slash. The remainder is at least 256 on entry, so at least
    // 55 bytes are left for the last name, which is never empty. With a dir of 20 bytes and length
    // 600, the prefix grows from 21 to 222 to 423, and 177 letters finish it. That last part is
    // not created. An existing directory of the same name makes mkdir fail, so a long prefix can
    // be made once per dir.
    while (length - prefix.size() > NAME_MAX_BYTES) {
        prefix += std::string(NAME_MAX_BYTES - 55, 'd');
        if (::mkdir(prefix.c_str(), 0755) != 0)
            fail("mkdir " + prefix);
        prefix += "/";
    }
    prefix += std::string(length - prefix.size(), 'p');
    return prefix;
}

std::string lines(const std::string& line, int n)
{
    std::string all;
    for (int i = 0; i < n; ++i)
        all += line;
    return all;
}

std::string bad_block_line(std::int64_t value)
{
    return "BAD BLOCK: value should be " + std::to_string(value) + " but wasn't\n";
}

std::string read_error_line(int index)
{
    return "Error reading file" + std::to_string(index) + "\n";
}

bool names_block(const std::string& text, std::int64_t n)
{
    std::string needle = "block " + std::to_string(n);
    // A match that runs on into another digit is passed over, not final: for n = 3, "block 30,
    // block 3" fails at the first place and holds at the second.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        auto after = at + needle.size();
        if (after == text.size() || text[after] < '0' || text[after] > '9')
            return true;
    }
    return false;
}

void make_socket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null byte must fit as well, hence >= rather than >.
    if (path.size() >= sizeof address.sun_path)
        throw std::invalid_argument("make_socket: path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        fail("socket");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fail("bind " + path);
    }
    ::close(fd);
}

const std::vector<odd_name>& odd_names()
{
    // Newline, tab and carriage return have short escapes, other control bytes three octal digits:
    // escape, 27, becomes \033 and delete, 127, becomes \177.
    static const std::vector<odd_name> names{
        {"newline_escape_and_backslash", "a\nb\033[31m\\c", "a\\nb\\033[31m\\\\c"},
        {"tab_and_carriage_return", "t\tr\r", "t\\tr\\r"},
        {"bell_and_delete", "b\a\x7f", "b\\007\\177"},
        {"utf8_as_it_is", "caf\xc3\xa9-\xe2\x9c\x93", "caf\xc3\xa9-\xe2\x9c\x93"},
    };
    return names;
}

void PrintTo(const odd_name& n, std::ostream* os)
{
    *os << n.label;
}

std::string missing_root()
{
    if (::geteuid() != 0)
        return "needs root";
    return {};
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Empty lines are kept but no empty last one is added: "a\n\nb" gives "a", "" and "b", "a\n"
    // gives just "a", and empty text gives nothing.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool reaped_within(pid_t pid, std::chrono::milliseconds deadline)
{
    return wait_until(
        [pid] {
            pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            // An error other than an interruption, such as ECHILD for a child already reaped,
            // counts as done, since waiting longer would not change it.
            return r == pid || (r < 0 && errno != EINTR);
        },
        deadline);
}

void end_child(pid_t pid, std::chrono::milliseconds grace)
{
    // The pid test matters because kill reads 0 and negative values as groups of processes. A zero
    // deadline makes wait_until() check exactly once. Returning as soon as the child is reaped
    // also keeps the signals below from reaching a process that was since given the same pid.
    if (pid <= 0 || reaped_within(pid, std::chrono::milliseconds(0)))
        return;
    ::kill(pid, SIGTERM);
    if (reaped_within(pid, grace))
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace kit
