#pragma once
// The fsyncs of the files sweepfill has in flight, each made on a thread of
// its own, so that storage whose every fsync waits (a network file
// system's client, a journal commit) works on all of them at once. The
// files are still named by the main thread, one after another in index
// order, each once its own fsync has come back.

namespace syncer {

// Starts up to `threads` threads with the caught signals blocked, so that
// only the main thread ever runs the handler that removes the unfinished
// files; how many started (0: the caller synchronises the files itself).
int start(int threads);

// Hands the slot's open file to a thread to be synchronised.
void submit(int slot, int fd);

// Waits for the slot's fsync: 0, or its errno.
[[nodiscard]] int wait(int slot);

} // namespace syncer
