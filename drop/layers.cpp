#include "layers.hpp"
#include "resident.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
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
    bool user_xattrs = false;       // its own metadata is in user.overlay.*, not trusted.overlay.*
    bool moves_data = false;        // metacopy or redirects: where data is needs that metadata
    bool follows = true;            // redirects are followed (not redirect_dir=nofollow)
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
        if (n == 0) { // "a::b": the layers after it hold data only
            ++at;
            continue;
        }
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
            else if (std::strncmp(o, "datadir+=", 9) == 0)
                add_lowers(m, o + 9);
            else if (std::strcmp(o, "userxattr") == 0)
                m.user_xattrs = true;
            else if (std::strcmp(o, "metacopy=on") == 0 || std::strcmp(o, "redirect_dir=on") == 0 ||
                     std::strcmp(o, "redirect_dir=follow") == 0)
                m.moves_data = true;
            else if (std::strcmp(o, "redirect_dir=nofollow") == 0)
                m.follows = false;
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

// The overlay's own metadata on a file or directory of its upper layer:
// the value of xattr NAME ("metacopy", "redirect", "opaque"), with length,
// or -1 when it has none.
ssize_t metadata(const overlay_mount& m, const char* path, const char* name, char* value, std::size_t size)
{
    char key[64];
    std::snprintf(key, sizeof key, "%s.overlay.%s", m.user_xattrs ? "user" : "trusted", name);
    return ::lgetxattr(path, key, value, size);
}

bool has_metadata(const overlay_mount& m, const char* path, const char* name)
{
    char value[8];
    return metadata(m, path, name, value, sizeof value) >= 0 || errno == ERANGE;
}

// Appends "/" and n bytes of name to path; false when it does not fit.
bool append(char* path, const char* name, std::size_t n)
{
    const std::size_t used = std::strlen(path);
    if (used + 1 + n >= PATH_MAX)
        return false;
    path[used] = '/';
    std::memcpy(path + used + 1, name, n);
    path[used + 1 + n] = '\0';
    return true;
}

// A redirect replaces the path below a layer's root (one that starts with
// "/"), or the last name of it.
bool redirect(char* below, const char* to)
{
    if (to[0] == '/')
        return std::snprintf(below, PATH_MAX, "%s", to) < PATH_MAX;
    char* last = std::strrchr(below, '/');
    if (last != nullptr)
        *last = '\0';
    return append(below, to, std::strlen(to));
}

// Where the upper layer's file or directory at path redirects the lookup
// below it, if it does; false when the path would not fit.
bool follow_redirect(const overlay_mount& m, const char* path, char* below)
{
    char to[PATH_MAX];
    const ssize_t len = m.follows ? metadata(m, path, "redirect", to, sizeof to - 1) : -1;
    if (len <= 0)
        return true;
    to[len] = '\0';
    return redirect(below, to);
}

// Whether the layer dir has a regular file at below, whose path it leaves in
// path.
bool regular_at(const char* dir, const char* below, char (&path)[PATH_MAX])
{
    if (std::snprintf(path, sizeof path, "%s%s", dir, below) >= static_cast<int>(sizeof path))
        return false;
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The path of the file found, kept until the next lookup.
const char* found(const char* path)
{
    static char kept[PATH_MAX];
    std::snprintf(kept, sizeof kept, "%s", path);
    return kept;
}

// Looks the file at path (below the overlay's root) up as the overlay does,
// one name at a time. In the upper layer a directory may carry a redirect
// (it was renamed: its lower part is under its old name) or be opaque (no
// lower part), and a file may be a metacopy (metadata copied up, its data
// still in the lower layer, at a redirect of its own or its path). The
// lower layers are asked for the path the redirects give, in order, and a
// metacopy there too sends the search further down.
layer look_up(const overlay_mount& m, const char* path)
{
    char upper[PATH_MAX];
    char lower[PATH_MAX] = ""; // the path below a lower layer's root
    bool in_upper = m.upper[0] == '/' && std::snprintf(upper, sizeof upper, "%s", m.upper) < PATH_MAX;
    bool lowers_hidden = false;
    for (const char* at = path; *at != '\0';) {
        while (*at == '/')
            ++at;
        const std::size_t n = std::strcspn(at, "/");
        const bool last = at[n] == '\0';
        if (n == 0)
            break;
        if (!append(lower, at, n))
            return {};
        if (in_upper) {
            struct stat st {};
            if (!append(upper, at, n))
                return {};
            if (::lstat(upper, &st) != 0) {
                if (errno != ENOENT)
                    return {};
                in_upper = false;
            } else if (last && S_ISREG(st.st_mode)) {
                if (!has_metadata(m, upper, "metacopy"))
                    return {true, memory_type(m.upper), found(upper)};
                if (!follow_redirect(m, upper, lower))
                    return {};
                lowers_hidden = false;
            } else if (!S_ISDIR(st.st_mode)) {
                return {};
            } else {
                if (!follow_redirect(m, upper, lower))
                    return {};
                // "y" hides the layers below; "x" only says it holds
                // whiteouts of a newer kind.
                char opaque[2];
                lowers_hidden = lowers_hidden || (metadata(m, upper, "opaque", opaque, sizeof opaque) == 1 &&
                                                  opaque[0] == 'y');
            }
        }
        at += n;
    }
    if (lowers_hidden)
        return {};
    for (const char* dir = m.lowers; *dir != '\0'; dir += std::strlen(dir) + 1) {
        char path[PATH_MAX];
        if (dir[0] != '/' || !regular_at(dir, lower, path))
            continue;
        if (!has_metadata(m, path, "metacopy"))
            return {true, memory_type(dir), found(path)};
    }
    return {};
}

} // namespace

layer overlay_layer(int fd)
{
    const int id = mount_id(fd);
    if (id < 0 || (known.id != id && !load(id, known)))
        return {};
    // trusted.* is hidden from a process without CAP_SYS_ADMIN, as if
    // absent: a metacopy would pass for data, a renamed directory for none.
    if (known.moves_data && !known.user_xattrs && !holds_capability(CAP_SYS_ADMIN))
        return {};
    char link[48];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return {};
    path[n] = '\0';
    // The file's path below the mount point, then below the overlay's root.
    const std::size_t point = std::strcmp(known.point, "/") == 0 ? 0 : std::strlen(known.point);
    if (std::strncmp(path, known.point, point) != 0 || path[point] != '/')
        return {};
    char below[PATH_MAX];
    const char* root = std::strcmp(known.root, "/") == 0 ? "" : known.root;
    if (std::snprintf(below, sizeof below, "%s%s", root, path + point) >= static_cast<int>(sizeof below))
        return {};
    return look_up(known, below);
}

} // namespace drop
