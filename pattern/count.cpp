/*
 * Parses digit strings into bounded counts and formats block runs as text, with no state between
 * calls.
 */
#include "count.hpp"

#include <cinttypes>
#include <cstdio>

namespace pattern {

std::optional<std::int64_t> parse_count(const char* text, std::int64_t max)
{
    // Without this, empty text would skip the loop and pass as 0.
    if (*text == '\0')
        return std::nullopt;
    std::int64_t n = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return std::nullopt;
        n = n * 10 + (*text - '0');
        // Tested at each digit, so n cannot overflow: with MAX_BLOCKS it never exceeds 10 * 2^31 +
        // 9.
        if (n > max)
            return std::nullopt;
    }
    return n;
}

void put_run(char (&out)[64], std::int64_t first, std::int64_t count)
{
    if (count == 1)
        std::snprintf(out, sizeof out, "%" PRId64 " (1)", first);
    else
        std::snprintf(out, sizeof out, "%" PRId64 "-%" PRId64 " (%" PRId64 ")", first, first + count - 1,
                      count);
}

} // namespace pattern
