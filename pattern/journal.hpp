// The acknowledgment journal: one text line for each file of a set that
// sweepfill has made durable, written and made durable itself before the
// next file is touched, so that after a power cut the audit knows which
// writes the storage promised to keep.
//
//     sweepkit journal 1
//     run new set 5d0c29f1a8b3e047 generation 1 blocks 64 check a20bbc3b
//     ack set 5d0c29f1a8b3e047 file 0 generation 1 blocks 64 check a43e3b3b
//
// Every line has one fixed shape and ends in the FNV-1a hash of the bytes
// before " check ", so that a line a crash cut short is told from a whole
// one: the last line may be torn, no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace journal {

inline constexpr char HEADER[] = "sweepkit journal 1";
// Room for the longest line, its newline and a NUL.
inline constexpr std::size_t LINE_SIZE = 128;

struct record {
    enum class kind { run_new, run_rewrite, ack } what = kind::ack;
    std::uint64_t set = 0;
    std::uint32_t file = 0; // an ack's
    std::uint32_t generation = 0;
    std::int64_t blocks = 0;
};

// The line of r with its newline; its length.
std::size_t form(std::span<char, LINE_SIZE> line, const record& r);

// Whether the n bytes of text (the newline left out) are one whole record.
[[nodiscard]] bool parse(const char* text, std::size_t n, record& r);

} // namespace journal
