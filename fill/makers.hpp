#pragma once
// The threads that make sweepfill's files with --streams: each creates,
// writes, synchronises and closes one file after another under its
// temporary name, so that storage where every create and every fsync
// waits (a network file system's client, a metadata server, a journal
// commit) works on several files at once, and names it once it is whole
// and on stable storage. The main thread takes the files in index order,
// tells the first that failed and acknowledges the others; it alone
// handles the signals.

namespace makers {

// Makes the file of index in the slot index % window: true once it is
// whole, synchronised and named; false once it failed, with its temporary
// file removed and the reason kept in its slot.
using make_file = bool (*)(int index, int slot);

// Starts up to `threads` threads with the caught signals blocked, to make
// the files first to count - 1 in index order (those before first are
// taken), never more than `window` past the last file taken; how many
// started (0: the caller makes the files itself, one after another).
int start(int threads, int window, int first, int count, make_file make);

// Waits until the file of index is made: whether it was.
[[nodiscard]] bool wait(int index);

// The file of index is named, and its slot free for the file window
// places after it.
void taken(int index);

// Whether the file of index is still to be named: not once stop is called,
// nor once a file before it failed, since the run stops there; such a file
// is removed instead.
[[nodiscard]] bool going_on(int index);

// No file is begun or named from now on; returns once no thread is making
// one, with the first index not begun. A file named before stopping stays.
[[nodiscard]] int stop();

} // namespace makers
