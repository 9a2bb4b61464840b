// Opening a member of a set that anyone may have put there: a FIFO must not
// stall the program, nor a device feed it forever.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace member {

// What a name of the set turned out to be. Regular files, directories and
// block devices are what a set may hold; the others are never patterned.
enum class kind { regular, directory, block_device, fifo, socket, char_device, other };

// The word for a kind in reports: "fifo", "socket", "char", "block",
// "directory", "regular" or "other".
[[nodiscard]] const char* kind_name(kind k);
// The same as a phrase for a diagnostic: "a FIFO", "a socket", ...
[[nodiscard]] const char* kind_phrase(kind k);

[[nodiscard]] constexpr bool is_special(kind k)
{
    return k == kind::fifo || k == kind::socket || k == kind::char_device || k == kind::other;
}

struct opened {
    int fd = -1;               // open descriptor, or -1
    int err = 0;               // errno of a failed open; 0 when it opened or was special
    kind type = kind::regular; // what the name is, when known
};

// Opens name with access (O_RDONLY or O_WRONLY) and never blocks doing it.
// A special file is closed again at once and comes back with fd -1, err 0
// and its kind; so does one whose open failed only because it is a FIFO or
// socket. Otherwise fd is the open file, or -1 with err set.
[[nodiscard]] opened open(const char* name, int access);

// Whether a failed open says something about the one file only: a gap in
// the set, a name nobody may read, or the storage refusing that file.
// Readers pass such a name over in silence, as a set may have gaps. Any
// other failure (a server gone away, a stale handle) leaves a file that is
// there but was not reached, and silence would pass it as clean.
[[nodiscard]] bool about_the_file(int err);

// Whether a failed open says more about the program than about the file:
// out of descriptors or memory, the same for every file that follows.
[[nodiscard]] bool out_of_resources(int err);

// read(2), made again when a signal interrupted it before any data came.
[[nodiscard]] ssize_t read(int fd, void* buffer, std::size_t size);

// pread(2), likewise.
[[nodiscard]] ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);

} // namespace member
