#include "layers.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace drop {
namespace {

// One overlay mount, as /proc/self/mountinfo tells it: read once per mount,
// as a set lives on one mount and its 1000 files would ask the same.
struct overlay_mount {
    int id = -1;
    char root[PATH_MAX] = "";       // the directory of the overlay this mount shows
    char point[PATH_MAX] = "";      // where it is mounted
    char upper[PATH_MAX] = "";      // the upper layer, or empty
    char lowers[4 * PATH_MAX] = ""; // the lower layers, each ended by a NUL, the list by an empty one
};

overlay_mount known;

int mount_id(int fd)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    int info = ::open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return -1;
    char text[4096];
    ssize_t n = ::read(info, text, sizeof text - 1);
    ::close(info);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char* at = std::strstr(text, "mnt_id:");
    return at != nullptr ? static_cast<int>(std::strtol(at + 7, nullptr, 10)) : -1;
}

// mountinfo writes a space, tab, newline, backslash (and in the options a
// comma) as a backslash and three octal digits.
void unescape(char* text)
{
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = static_cast<char>((in[1] - '0') << 6 | (in[2] - '0') << 3 | (in[3] - '0'));
            in += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

void copy(char* to, std::size_t size, const char* from)
{
    std::snprintf(to, size, "%s", from);
    unescape(to);
}

// Adds the layers of "a:b:c" to the list.
void add_lowers(overlay_mount& m, const char* list)
{
    std::size_t used = 0;
    while (m.lowers[used] != '\0')
        used += std::strlen(m.lowers + used) + 1;
    for (const char* at = list; *at != '\0';) {
        std::size_t n = std::strcspn(at, ":");
        if (used + n + 2 > sizeof m.lowers)
            return;
        std::memcpy(m.lowers + used, at, n);
        m.lowers[used + n] = '\0';
        unescape(m.lowers + used);
        used += std::strlen(m.lowers + used) + 1;
        m.lowers[used] = '\0';
        at += n;
        if (*at == ':')
            ++at;
    }
}

bool load(int id, overlay_mount& m)
{
    std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
    if (info == nullptr)
        return false;
    static char line[1 << 16];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, info) != nullptr) {
        char* rest = line;
        if (std::strtol(rest, &rest, 10) != id)
            continue;
        line[std::strcspn(line, "\n")] = '\0';
        // id parent dev root point options [optional...] - type source superoptions
        char* field[5] = {};
        char* save = nullptr;
        int n = 0;
        for (char* f = strtok_r(line, " ", &save); f != nullptr && n < 5; f = strtok_r(nullptr, " ", &save))
            field[n++] = f;
        char* f = nullptr;
        while ((f = strtok_r(nullptr, " ", &save)) != nullptr && std::strcmp(f, "-") != 0) {
        }
        char* type = strtok_r(nullptr, " ", &save);
        (void)strtok_r(nullptr, " ", &save); // the source
        char* options = strtok_r(nullptr, " ", &save);
        if (n < 5 || type == nullptr || options == nullptr || std::strcmp(type, "overlay") != 0)
            break;
        m = overlay_mount{};
        m.id = id;
        copy(m.root, sizeof m.root, field[3]);
        copy(m.point, sizeof m.point, field[4]);
        char* opt_save = nullptr;
        for (char* o = strtok_r(options, ",", &opt_save); o != nullptr; o = strtok_r(nullptr, ",", &opt_save)) {
            if (std::strncmp(o, "upperdir=", 9) == 0)
                copy(m.upper, sizeof m.upper, o + 9);
            else if (std::strncmp(o, "lowerdir=", 9) == 0)
                add_lowers(m, o + 9);
            else if (std::strncmp(o, "lowerdir+=", 10) == 0)
                add_lowers(m, o + 10);
        }
        found = true;
    }
    std::fclose(info);
    return found;
}

const char* memory_type(const char* dir)
{
    struct statfs fs {};
    if (::statfs(dir, &fs) != 0)
        return nullptr;
    if (fs.f_type == TMPFS_MAGIC)
        return "tmpfs";
    if (fs.f_type == RAMFS_MAGIC)
        return "ramfs";
    return nullptr;
}

// Whether the layer dir holds the file at path (below the overlay's root),
// and what the layer is.
bool holds(const char* dir, const char* root, const char* path, layer& out)
{
    if (dir[0] != '/')
        return false;
    char candidate[PATH_MAX];
    const char* below = std::strcmp(root, "/") == 0 ? "" : root;
    if (std::snprintf(candidate, sizeof candidate, "%s%s%s", dir, below, path) >= static_cast<int>(sizeof candidate))
        return false;
    struct stat st {};
    if (::lstat(candidate, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    out = {true, memory_type(dir)};
    return true;
}

} // namespace

layer overlay_layer(int fd)
{
    const int id = mount_id(fd);
    if (id < 0 || (known.id != id && !load(id, known)))
        return {};
    char link[48];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return {};
    path[n] = '\0';
    // The file's path below the mount point.
    const std::size_t point = std::strcmp(known.point, "/") == 0 ? 0 : std::strlen(known.point);
    if (std::strncmp(path, known.point, point) != 0 || path[point] != '/')
        return {};
    const char* below = path + point;
    layer out;
    if (known.upper[0] != '\0' && holds(known.upper, known.root, below, out))
        return out;
    for (const char* lower = known.lowers; *lower != '\0'; lower += std::strlen(lower) + 1)
        if (holds(lower, known.root, below, out))
            return out;
    return {};
}

} // namespace drop
