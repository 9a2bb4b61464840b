// maxrss: runs a program with its output thrown away and prints its maximum
// resident set size in KiB and its exit status: "KIB STATUS".
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void run(char* argv[])
{
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[0], argv);
    ::_exit(127);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fputs("usage: maxrss <program> [arguments...]\n", stderr);
        return 1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("maxrss: fork");
        return 1;
    }
    if (pid == 0)
        run(argv + 1);
    int wstatus = 0;
    rusage usage{};
    if (::wait4(pid, &wstatus, 0, &usage) != pid) {
        std::perror("maxrss: wait4");
        return 1;
    }
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) == 127) {
        std::fprintf(stderr, "maxrss: %s did not run to its end\n", argv[1]);
        return 1;
    }
    std::printf("%ld %d\n", usage.ru_maxrss, WEXITSTATUS(wstatus));
    return 0;
}
