// own-mounts [--hostname NAME] [--bind FROM TO] [--under DIR] [--] COMMAND [ARG]...
// Runs COMMAND in a mount namespace of its own that holds no other test's
// mounts (namespace.hpp).
#include "namespace.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int FAILED = 126; // as env(1): COMMAND was not started
constexpr int NOT_FOUND = 127;

[[noreturn]] void die(const char* what, const char* name = nullptr)
{
    // Saved first, because the printing below may change errno. ENOENT gives 127 for a path that
    // resolve() cannot find as well as for a missing COMMAND.
    int err = errno;
    if (name != nullptr)
        std::fprintf(stderr, "own-mounts: %s: %s: %s\n", name, what, std::strerror(err));
    else
        std::fprintf(stderr, "own-mounts: %s: %s\n", what, std::strerror(err));
    std::exit(err == ENOENT ? NOT_FOUND : FAILED);
}

[[noreturn]] void usage()
{
    std::fputs("usage: own-mounts [--hostname NAME] [--bind FROM TO] [--under DIR] [--] COMMAND [ARG]...\n",
               stderr);
    std::exit(FAILED);
}

// Gives the canonical path, the form in which mountinfo names mount points; a symbolic link left
// in it would match none of them.
void resolve(const char* path, char (&out)[PATH_MAX])
{
    if (::realpath(path, out) == nullptr)
        die("resolve", path);
}

} // namespace

int main(int argc, char** argv)
{
    const char* hostname = nullptr;
    const char* from = nullptr;
    const char* to = nullptr;
    std::string top;
    int i = 1;
    // Stops at the first argument without a dash, so COMMAND keeps its own options: in "--bind A B
    // ls -l", i ends on "ls". An option short of its values falls through to usage().
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(argv[i], "--hostname") == 0 && i + 1 < argc)
            hostname = argv[++i];
        else if (std::strcmp(argv[i], "--bind") == 0 && i + 2 < argc)
            from = argv[++i], to = argv[++i];
        else if (std::strcmp(argv[i], "--under") == 0 && i + 1 < argc)
            top = argv[++i];
        else
            usage();
    }
    if (i == argc)
        usage();

    char under[PATH_MAX], source[PATH_MAX], target[PATH_MAX];
    if (top.empty())
        top = kit::mounts_top();
    resolve(top.c_str(), under);
    if (from != nullptr) {
        resolve(from, source);
        resolve(to, target);
    }
    // The UTS namespace has to exist before sethostname below, or the whole machine would be
    // renamed.
    if (kit::new_mount_namespace(hostname != nullptr ? CLONE_NEWUTS : 0) != 0)
        die("new mount namespace");
    if (hostname != nullptr && ::sethostname(hostname, std::strlen(hostname)) != 0)
        die("sethostname", hostname);
    // MS_BIND without MS_REC brings over the mount at source alone, not those below it.
    if (from != nullptr && ::mount(source, target, nullptr, MS_BIND, nullptr) != 0)
        die("bind mount", target);
    if (kit::detach_foreign_mounts(under, from != nullptr ? target : nullptr) != 0)
        die("detach the other tests' mounts", under);
    ::execvp(argv[i], argv + i);
    // Reached only when execvp fails, as it does not return on success.
    die("exec", argv[i]);
}
