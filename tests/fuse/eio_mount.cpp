/*
 * Spells faults as eiofs arguments, mounts eiofs with them over a backing directory, and follows
 * the notices it prints about waiting reads. waiting_reader() takes those notices from the
 * server's output, keeping unused bytes in heard_ between calls. run_while_waiting() calls it on a
 * second thread while the program runs on the calling one, and the callback given there can
 * release the reader, for instance with stop_and_continue().
 */
#include "eio_mount.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string make_mountpoint()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "eiofs.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    // Symbolic links are resolved, so this is the name the kernel lists for the mount.
    return std::filesystem::canonical(pattern).string();
}

// The fault as eiofs takes it: NAME:BLOCK for EIO, NAME:BLOCK:ESTALE for
// another errno, NAME:BLOCK:hang, NAME:BLOCK:interrupt, NAME:BLOCK:once,
// NAME:BLOCK:eof, NAME:BLOCK:resize=BYTES.
std::string fault_argument(const eio_fault& f)
{
    std::string argument = f.name + ":" + std::to_string(f.block);
    if (f.action == eio_action::hang)
        return argument + ":hang";
    if (f.action == eio_action::interrupt)
        return argument + ":interrupt";
    if (f.action == eio_action::once)
        return argument + ":once";
    if (f.action == eio_action::eof)
        return argument + ":eof";
    if (f.action == eio_action::resize)
        return argument + ":resize=" + std::to_string(f.size);
    // Only the fail action gets this far, so err is ignored for the others. EIO is what eiofs
    // assumes without a suffix: block 3 of f0 gives "f0:3", and with ESTALE "f0:3:ESTALE".
    if (f.err == EIO)
        return argument;
    const char* name = ::strerrorname_np(f.err);
    if (name == nullptr)
        throw std::invalid_argument("eio_mount: no name for errno " + std::to_string(f.err));
    return argument + ":" + name;
}

// The faults are made into arguments first, so that a bad one leaves no
// mount point behind.
fuse_mount mount_eiofs(const std::string& backing, const std::vector<eio_fault>& faults)
{
    std::vector<std::string> arguments;
    for (const auto& f : faults)
        arguments.push_back(fault_argument(f));
    // eiofs tells on its standard output which reads wait.
    return fuse_mount(kit::bin("eiofs"), backing, make_mountpoint(), arguments, true);
}

// Whether process pid is stopped (state T in /proc/PID/stat).
bool stopped(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold spaces or ')', so the last ')'
    // ends it: in "812 (a) b) T 1" the state is two characters on. A process that has gone leaves
    // the line empty, which counts as not stopped.
    auto end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] == 'T';
}

} // namespace

eio_mount::eio_mount(const std::string& backing, const std::vector<eio_fault>& faults)
    : mount_(mount_eiofs(backing, faults))
{
}

std::optional<pid_t> eio_mount::waiting_reader(std::chrono::milliseconds deadline)
{
    // Fixed once, so that partial lines and interrupted polls do not lengthen the wait.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        // Lines already heard go first: one read may bring several notices, and poll() would not
        // report those again.
        if (auto end = heard_.find('\n'); end != std::string::npos) {
            // "waiting NAME:BLOCK PID"
            std::string notice = heard_.substr(0, end);
            heard_.erase(0, end + 1);
            auto space = notice.rfind(' ');
            if (notice.starts_with("waiting ") && space != std::string::npos)
                return static_cast<pid_t>(std::stol(notice.substr(space + 1)));
            continue;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd wanted{mount_.output(), POLLIN, 0};
        int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[256];
        ssize_t n = ::read(mount_.output(), chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt; // eiofs has gone
        // A chunk may end inside a line; the rest is joined to it by a later read, even in another
        // call.
        heard_.append(chunk, static_cast<std::size_t>(n));
    }
}

waited_run run_while_waiting(eio_mount& mount, const std::string& program,
                             const std::vector<std::string>& args,
                             const std::function<void(std::optional<pid_t>)>& act)
{
    waited_run run;
    std::exception_ptr failed;
    {
        // A jthread is joined also when the run throws; what the actor
        // throws is thrown here, after the run.
        std::jthread actor([&] {
            // An exception leaving the thread's function would end the whole process.
            try {
                std::optional<pid_t> reader = mount.waiting_reader(20s);
                run.reached = reader.has_value();
                act(reader);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        kit::run_options options;
        options.timeout = 30s;
        run.result = kit::run_kit(program, args, options);
    }
    // The join at the end of the block makes failed and run.reached safe to read here without a
    // lock.
    if (failed)
        std::rethrow_exception(failed);
    return run;
}

bool stop_and_continue(pid_t reader)
{
    ::kill(reader, SIGSTOP);
    // SIGCONT discards a stop signal still pending, so it must not be sent before the stop is
    // seen.
    bool stopped_in_time = kit::wait_until([reader] { return stopped(reader); }, 10s, 5ms);
    ::kill(reader, SIGCONT);
    return stopped_in_time;
}
