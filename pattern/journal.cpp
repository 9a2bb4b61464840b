/*
 * Turns a record into one line of text and back, the line closed by a hash of the bytes before it.
 * form writes the body, then hashes it in place; parse checks the length, the hash and the fields
 * in turn, and at last runs form on what it read and compares. A change to the wording in form
 * therefore has to be made in parse's scan formats too.
 */
#include "journal.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace journal {
namespace {

std::uint32_t fnv1a(const char* text, std::size_t n)
{
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return h;
}

constexpr char CHECK[] = " check ";
constexpr std::size_t CHECK_SIZE = sizeof CHECK - 1;
// Must agree with the width 8 in form's %08 and parse's %8x: parse finds the hash by counting back
// from the end.
constexpr std::size_t HASH_DIGITS = 8;

} // namespace

std::size_t form(std::span<char, LINE_SIZE> line, const record& r)
{
    int n = 0;
    if (r.what == record::kind::ack)
        n = std::snprintf(line.data(), LINE_SIZE, "ack set %016" PRIx64 " file %" PRIu32 " generation %" PRIu32
                          " blocks %" PRId64, r.set, r.file, r.generation, r.blocks);
    else
        n = std::snprintf(line.data(), LINE_SIZE, "run %s set %016" PRIx64 " generation %" PRIu32 " blocks %" PRId64,
                          r.what == record::kind::run_new ? "new" : "rewrite", r.set, r.generation, r.blocks);
    const auto body = static_cast<std::size_t>(n);
    n += std::snprintf(line.data() + body, LINE_SIZE - body, "%s%08" PRIx32 "\n", CHECK, fnv1a(line.data(), body));
    return static_cast<std::size_t>(n);
}

bool parse(const char* text, std::size_t n, record& r)
{
    // The first bound leaves room for the NUL put after the copy; the second, 7 + 8 = 15, keeps
    // body from wrapping below zero.
    if (n >= LINE_SIZE || n < CHECK_SIZE + HASH_DIGITS)
        return false;
    const std::size_t body = n - CHECK_SIZE - HASH_DIGITS;
    if (std::memcmp(text + body, CHECK, CHECK_SIZE) != 0)
        return false;
    char line[LINE_SIZE];
    std::memcpy(line, text, n);
    line[n] = '\0';
    unsigned hash = 0;
    int used = 0;
    if (std::sscanf(line + body + CHECK_SIZE, "%8x%n", &hash, &used) != 1 || used != static_cast<int>(HASH_DIGITS) ||
        hash != fnv1a(line, body))
        return false;
    line[body] = '\0';
    // The line is read back only in the one shape form writes: formed
    // again, it must be byte for byte what was read.
    char kind[8] = {};
    record got;
    used = 0;
    if (std::sscanf(line, "ack set %16" SCNx64 " file %" SCNu32 " generation %" SCNu32 " blocks %" SCNd64 "%n",
                    &got.set, &got.file, &got.generation, &got.blocks, &used) == 4) {
        got.what = record::kind::ack;
    } else if (std::sscanf(line, "run %7s set %16" SCNx64 " generation %" SCNu32 " blocks %" SCNd64 "%n", kind,
                           &got.set, &got.generation, &got.blocks, &used) == 4 &&
               (std::strcmp(kind, "new") == 0 || std::strcmp(kind, "rewrite") == 0)) {
        got.what = kind[0] == 'n' ? record::kind::run_new : record::kind::run_rewrite;
    } else {
        return false;
    }
    char again[LINE_SIZE];
    const std::size_t m = form(again, got);
    if (m != n + 1 || std::memcmp(again, text, n) != 0)
        return false;
    // Set only here, so a refused line leaves the caller's record as it was.
    r = got;
    return true;
}

} // namespace journal
