#include "count.hpp"

namespace pattern {

std::optional<std::int64_t> parse_count(const char* text, std::int64_t max)
{
    if (*text == '\0')
        return std::nullopt;
    std::int64_t n = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return std::nullopt;
        n = n * 10 + (*text - '0');
        if (n > max)
            return std::nullopt;
    }
    return n;
}

} // namespace pattern
