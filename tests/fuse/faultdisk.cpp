// faultdisk: an nbdkit plugin that serves an image file and does to chosen
// byte ranges of it what a faulty device, controller or replica does: loses
// writes while acknowledging them, lands them somewhere else, lands only the
// first sectors of each block, or serves reads from a copy taken earlier.
//
//     nbdkit -U SOCK faultdisk.so file=IMAGE rules=RULES
//
// RULES is read again at every request, so a test changes the faults by
// rewriting it; each line is one fault, offsets and lengths in bytes:
//
//     lost FROM LENGTH          writes to the range are acknowledged and dropped
//     misdirect FROM LENGTH TO  writes to the range land at TO + (offset - FROM)
//     torn FROM LENGTH KEEP     of each 4096-byte block of the range a write lands in its first KEEP bytes only
//     stale FROM LENGTH COPY    reads of the range come from the file COPY, at the same offsets
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS

namespace {

std::string image_path;
std::string rules_path;
int image = -1;

struct rule {
    std::string kind;
    std::int64_t from = 0;
    std::int64_t length = 0;
    std::int64_t arg = 0;
    std::string copy;
};

std::vector<rule> read_rules()
{
    std::vector<rule> rules;
    FILE* f = std::fopen(rules_path.c_str(), "r");
    if (f == nullptr)
        return rules;
    char kind[32];
    char arg[1024];
    long long from = 0;
    long long length = 0;
    while (std::fscanf(f, "%31s %lld %lld %1023s", kind, &from, &length, arg) == 4) {
        rule r{kind, from, length, 0, ""};
        if (r.kind == "stale")
            r.copy = arg;
        else
            r.arg = std::atoll(arg);
        rules.push_back(r);
    }
    std::fclose(f);
    return rules;
}

int config(const char* key, const char* value)
{
    if (std::strcmp(key, "file") == 0)
        image_path = value;
    else if (std::strcmp(key, "rules") == 0)
        rules_path = value;
    else {
        nbdkit_error("unknown parameter %s", key);
        return -1;
    }
    return 0;
}

int config_complete()
{
    if (image_path.empty() || rules_path.empty()) {
        nbdkit_error("file= and rules= are both needed");
        return -1;
    }
    image = ::open(image_path.c_str(), O_RDWR | O_CLOEXEC);
    if (image < 0) {
        nbdkit_error("open %s: %m", image_path.c_str());
        return -1;
    }
    return 0;
}

void* open_handle(int)
{
    return &image;
}

int64_t get_size(void*)
{
    const off_t end = ::lseek(image, 0, SEEK_END);
    return end < 0 ? -1 : end;
}

bool all_at(int fd, bool writing, char* data, std::uint32_t count, std::int64_t offset)
{
    std::uint32_t done = 0;
    while (done < count) {
        const ssize_t rc = writing ? ::pwrite(fd, data + done, count - done, offset + done)
                                   : ::pread(fd, data + done, count - done, offset + done);
        if (rc <= 0) {
            if (rc == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::uint32_t>(rc);
    }
    return true;
}

int pread_data(void*, void* buf, uint32_t count, uint64_t offset, uint32_t)
{
    auto* data = static_cast<char*>(buf);
    if (!all_at(image, false, data, count, static_cast<std::int64_t>(offset))) {
        nbdkit_set_error(errno);
        return -1;
    }
    const auto start = static_cast<std::int64_t>(offset);
    for (const rule& r : read_rules()) {
        if (r.kind != "stale")
            continue;
        const std::int64_t lo = std::max(start, r.from);
        const std::int64_t hi = std::min(start + count, r.from + r.length);
        if (lo >= hi)
            continue;
        const int fd = ::open(r.copy.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && all_at(fd, false, data + (lo - start), static_cast<std::uint32_t>(hi - lo), lo);
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            nbdkit_set_error(EIO);
            return -1;
        }
    }
    return 0;
}

// Each byte of the write goes where the rules say, or nowhere; the first
// rule that holds a byte decides for it.
int pwrite_data(void*, const void* buf, uint32_t count, uint64_t offset, uint32_t)
{
    const auto* data = static_cast<const char*>(buf);
    const auto start = static_cast<std::int64_t>(offset);
    const std::vector<rule> rules = read_rules();
    std::vector<std::int64_t> where(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t at = start + i;
        where[i] = at;
        for (const rule& r : rules) {
            if (at < r.from || at >= r.from + r.length || r.kind == "stale")
                continue;
            if (r.kind == "lost")
                where[i] = -1;
            else if (r.kind == "misdirect")
                where[i] = r.arg + (at - r.from);
            else if (r.kind == "torn" && (at - r.from) % 4096 >= r.arg)
                where[i] = -1;
            break;
        }
    }
    // Runs of bytes that go to consecutive places, written in one go: those
    // in their own place first, then the misdirected ones, which land over
    // whatever the same write put there.
    for (const bool moved : {false, true}) {
        for (std::uint32_t i = 0; i < count;) {
            std::uint32_t j = i + 1;
            while (j < count && ((where[i] < 0 && where[j] < 0) ||
                                 (where[i] >= 0 && where[j] == where[i] + (j - i))))
                ++j;
            const bool is_moved = where[i] >= 0 && where[i] != start + i;
            if (where[i] >= 0 && is_moved == moved &&
                !all_at(image, true, const_cast<char*>(data + i), j - i, where[i])) {
                nbdkit_set_error(errno);
                return -1;
            }
            i = j;
        }
    }
    return 0;
}

int flush(void*, uint32_t)
{
    if (::fdatasync(image) == 0)
        return 0;
    nbdkit_set_error(errno);
    return -1;
}

struct nbdkit_plugin plugin = [] {
    struct nbdkit_plugin p {};
    p.name = "faultdisk";
    p.config = config;
    p.config_complete = config_complete;
    p.open = open_handle;
    p.get_size = get_size;
    p.pread = pread_data;
    p.pwrite = pwrite_data;
    p.flush = flush;
    return p;
}();

} // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
