#pragma once
// The stamped writes of sweepfill: the blocks of a new stamped file, and the
// rewrite of a whole stamped set in place at a new generation.
#include "ack_journal.hpp"
#include "progress.hpp"
#include "stamp.hpp"

#include <cstddef>
#include <cstdint>

namespace fill {

// Writes all of data; on failure done says how much of it went through.
[[nodiscard]] bool write_all(int fd, const char* data, std::size_t size, std::size_t& done);

// Writes blocks 0 to blocks - 1, each made by make(block, k, context) in
// the buffer `room` (0 to unfinished::MAX_FILES - 1), one kept for the run
// for each file in writing at once; false with errno set, and the block the
// write failed in in failed_at.
[[nodiscard]] bool write_blocks(int fd, std::int64_t blocks, std::int64_t& failed_at,
                                void (*make)(pattern::block, std::int64_t, const void*), const void* context,
                                int room = 0);

// The progress line of a run: the files made and how fast.
void show_progress(pattern::progress& shown, int done, std::int64_t blocks);

// Writes blocks 0 to blocks - 1 of file `file` of set `set` at generation
// `generation`; false with errno set, and the block the write failed in in
// failed_at. The buffer is write_blocks' room.
[[nodiscard]] bool write_stamped(int fd, std::int64_t blocks, std::uint64_t set, std::uint32_t file,
                                 std::uint32_t generation, std::int64_t& failed_at, int room = 0);

// A fresh identity for a new set.
[[nodiscard]] std::uint64_t new_set_identity();

// Rewrites every block of every file of the stamped set at prefix, in
// place, at generation; each file is on stable storage before the next is
// opened, and acknowledged in acks, when it is on, before the next is
// opened. Returns the exit status; every failure is told once.
[[nodiscard]] int rewrite(const char* prefix, std::int64_t blocks, std::uint32_t generation,
                          pattern::progress& shown, ack_journal& acks);

} // namespace fill
