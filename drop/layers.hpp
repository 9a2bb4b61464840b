// Where the data of an overlayfs file really is. The overlay's own inode
// holds no page: its pages, and its data, are those of the file in the
// upper or a lower layer, which may be a memory file system.
#pragma once

namespace drop {

struct layer {
    bool found = false;           // the layer holding the file could be reached from here
    const char* memory = nullptr; // "tmpfs" or "ramfs" when that layer keeps its files only in memory
};

// The layer of the overlay mount that holds the open file fd, found from
// /proc/self/mountinfo: the upper layer if the file is there, else the
// first lower one that has it. Layers named by relative paths, or that
// this caller may not search, cannot be found.
[[nodiscard]] layer overlay_layer(int fd);

} // namespace drop
