// syscallfault CALL=ERROR ... PROGRAM [ARG ...]
//
// Runs PROGRAM with the named system calls failing with the named errors,
// as the kernel makes them fail: a seccomp filter answers them, and lets
// every other call through. No root is needed. CALL is one of
//
//   cachestat          as on a kernel before Linux 6.5 (with ENOSYS), or
//                      refused by a container's filter (EPERM)
//   fdatasync          a write-back the device refused (EIO)
//   fadvise            a drop the kernel refused
//   open-nonblocking   an open made with O_NONBLOCK, as the kit opens set
//                      members (EMFILE: out of descriptors; ESTALE: a
//                      handle the server forgot); the dynamic loader's own
//                      opens go through
//
// and ERROR one of ENOSYS, EPERM, EMFILE, EIO, EINVAL, ESTALE. Exits with 125 when the
// filter cannot be installed here.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned ARCH = 0;
#endif

#if defined(__NR_fadvise64)
constexpr long FADVISE = __NR_fadvise64;
#else
constexpr long FADVISE = __NR_fadvise64_64;
#endif

struct call {
    const char* name;
    long number;
    bool nonblocking_only;
};

const call CALLS[] = {
    {"cachestat", 451, false},
    {"fdatasync", __NR_fdatasync, false},
    {"fadvise", FADVISE, false},
    {"open-nonblocking", __NR_openat, true},
};

struct error {
    const char* name;
    int value;
};

const error ERRORS[] = {
    {"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EMFILE", EMFILE}, {"EIO", EIO}, {"EINVAL", EINVAL}, {"ESTALE", ESTALE}};

// Low word of the flags argument of openat, on a little-endian machine.
constexpr unsigned FLAGS_ARG = offsetof(seccomp_data, args) + 2 * sizeof(__u64);

bool add_rule(std::vector<sock_filter>& code, const std::string& rule)
{
    auto at = rule.find('=');
    if (at == std::string::npos)
        return false;
    const call* c = nullptr;
    for (const auto& candidate : CALLS)
        if (rule.compare(0, at, candidate.name) == 0 && std::strlen(candidate.name) == at)
            c = &candidate;
    const error* e = nullptr;
    for (const auto& candidate : ERRORS)
        if (rule.substr(at + 1) == candidate.name)
            e = &candidate;
    if (c == nullptr || e == nullptr)
        return false;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(c->number), 0,
                            static_cast<__u8>(c->nonblocking_only ? 3 : 1)));
    if (c->nonblocking_only) {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FLAGS_ARG));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_NONBLOCK, 0, 1));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(e->value)));
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (ARCH == 0) {
        std::fprintf(stderr, "syscallfault: no filter for this architecture\n");
        return 125;
    }
    std::vector<sock_filter> rules;
    int first = 1;
    for (; first < argc && std::strchr(argv[first], '=') != nullptr; ++first) {
        if (!add_rule(rules, argv[first])) {
            std::fprintf(stderr, "syscallfault: %s: not CALL=ERROR\n", argv[first]);
            return 125;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: syscallfault CALL=ERROR ... program [arg ...]\n");
        return 125;
    }
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 0, static_cast<__u8>(rules.size())),
    };
    code.insert(code.end(), rules.begin(), rules.end());
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "syscallfault: seccomp: %s\n", std::strerror(errno));
        return 125;
    }
    ::execv(argv[first], argv + first);
    std::fprintf(stderr, "syscallfault: %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
