// sweepaudit: accounts for every name of a file set, and says where each
// file is damaged and what the damage is.
#include "audit.hpp"
#include "program.hpp"

#include <cstring>
#include <optional>

namespace {

// Our own program, so no lenience: digits only, no sign, in range.
std::optional<std::int64_t> parse_number(const char* text, std::int64_t lo, std::int64_t hi)
{
    if (*text == '\0')
        return std::nullopt;
    std::int64_t n = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return std::nullopt;
        n = n * 10 + (*text - '0');
        if (n > hi)
            return std::nullopt;
    }
    if (n < lo)
        return std::nullopt;
    return n;
}

// Block numbers past this would not fit the 32-bit words of the pattern.
constexpr std::int64_t MAX_BLOCKS = std::int64_t{1} << 31;

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    audit::options o;
    bool files_given = false;
    int a = 1;
    for (; a < argc; ++a) {
        const char* arg = argv[a];
        const bool has_value = a + 1 < argc;
        if (std::strcmp(arg, "--") == 0) {
            ++a;
            break;
        }
        if (std::strcmp(arg, "--json") == 0 && !o.json) {
            o.json = true;
        } else if (std::strcmp(arg, "--files") == 0 && has_value && !files_given) {
            std::optional<std::int64_t> n = parse_number(argv[++a], 1, pattern::SET_SIZE);
            if (!n)
                usage(audit::SYNOPSIS);
            o.files = static_cast<int>(*n);
            files_given = true;
        } else if (std::strcmp(arg, "--blocks") == 0 && has_value && !o.blocks) {
            o.blocks = parse_number(argv[++a], 0, MAX_BLOCKS);
            if (!o.blocks)
                usage(audit::SYNOPSIS);
        } else if (arg[0] == '-' && arg[1] != '\0') {
            usage(audit::SYNOPSIS);
        } else {
            break;
        }
    }
    if (argc - a != 1)
        usage(audit::SYNOPSIS);
    o.prefix = argv[a];
    return audit::run(o);
}
