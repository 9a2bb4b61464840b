// sweepaudit: accounts for every name of a file set, and says where each
// file is damaged and what the damage is.
#include "audit.hpp"
#include "count.hpp"
#include "program.hpp"

#include <cstring>
#include <optional>

namespace {

// A count from lo to hi, or a usage error.
std::int64_t count_or_usage(const char* text, std::int64_t lo, std::int64_t hi)
{
    std::optional<std::int64_t> n = pattern::parse_count(text, hi);
    if (!n || *n < lo)
        usage(audit::SYNOPSIS);
    return *n;
}

// The options come before the prefix, each at most once; "--" ends them.
audit::options parse(int argc, char* argv[])
{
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
            o.files = static_cast<int>(count_or_usage(argv[++a], 1, pattern::SET_SIZE));
            files_given = true;
        } else if (std::strcmp(arg, "--blocks") == 0 && has_value && !o.blocks) {
            o.blocks = count_or_usage(argv[++a], 0, pattern::MAX_BLOCKS);
        } else if (std::strcmp(arg, "--dump") == 0 && has_value && o.dump == nullptr) {
            o.dump = argv[++a];
        } else if (arg[0] == '-' && arg[1] != '\0') {
            usage(audit::SYNOPSIS);
        } else {
            break;
        }
    }
    if (argc - a != 1)
        usage(audit::SYNOPSIS);
    o.prefix = argv[a];
    return o;
}

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    return audit::run(parse(argc, argv));
}
