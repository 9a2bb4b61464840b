// Where the data of an overlayfs file really is. The overlay's own inode
// holds no page: its pages, and its data, are those of the file in the
// upper or a lower layer, which may be a memory file system.
#pragma once

namespace drop {

struct layer {
    bool found = false;           // the layer holding the file could be reached from here
    const char* memory = nullptr; // "tmpfs" or "ramfs" when that layer keeps its files only in memory
    const char* data = nullptr;   // the file in that layer holding the data, until the next call
};

// The layer of the overlay mount that holds the data of the open file fd:
// the layers from /proc/self/mountinfo, and the file looked up in them as
// the overlay looks it up, by its own metadata (a renamed directory's
// redirect, an opaque directory, a metacopy whose data stayed below).
// Layers named by relative paths or that this caller may not search, and
// that metadata where this caller may not read it (trusted.overlay.*
// without CAP_SYS_ADMIN, on a mount where data and names can part), leave
// it not found.
[[nodiscard]] layer overlay_layer(int fd);

} // namespace drop
