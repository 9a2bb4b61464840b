// sweepaudit: accounts for every name of a file set, and says where each
// file is damaged and what the damage is.
#include "audit.hpp"
#include "count.hpp"
#include "options.hpp"
#include "program.hpp"
#include "read_ahead.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

// The options, in the order --help shows them; an option is added by a
// line here and a case in parse.
enum : int { JSON, FILES, BLOCKS, DUMP, GENERATION, JOURNAL, STREAMS };
constexpr cli::option OPTIONS[] = {
    {"json", nullptr, "write the findings as JSON Lines, one object per line"},
    {"files", "N", "audit the names of indices 0 to N-1 only (1 to 1000; all 1000 by default)"},
    {"blocks", "N", "every file must hold exactly N blocks (0 to 2147483648)"},
    {"dump", "DIR", "write each bad block as read to a new file DIR/INDEX-BLOCK.block (1000 at most)"},
    {"generation", "G", "a stamped set's blocks must be of generation G (by default the highest of the files' first blocks)"},
    {"journal", "FILE", "hold each file to what sweepfill's journal FILE acknowledged"},
    {"streams", "N", "keep N files in flight: read the next N-1 ahead while one is audited (1 to 64; 1 by default)"},
};
constexpr cli::command COMMAND{audit::SYNOPSIS, OPTIONS};

audit::options parse(int argc, char* argv[])
{
    audit::options o;
    cli::parser p(argc, argv, COMMAND);
    for (int given; (given = p.next()) != cli::END;) {
        switch (given) {
        case JSON: o.json = true; break;
        case FILES: o.files = static_cast<int>(p.count(1, pattern::SET_SIZE)); break;
        case BLOCKS: o.blocks = p.count(0, pattern::MAX_BLOCKS); break;
        case DUMP: o.dump = p.value(); break;
        case GENERATION: o.generation = static_cast<std::uint32_t>(p.count(1, UINT32_MAX)); break;
        case JOURNAL: o.journal = p.value(); break;
        case STREAMS: o.streams = static_cast<int>(p.count(1, audit::MAX_STREAMS)); break;
        }
    }
    if (o.journal != nullptr && o.generation) {
        diag(0, "--generation: the journal gives each file's generation; give one of the two; try 'sweepaudit --help'");
        std::exit(status::USAGE);
    }
    std::span<char* const> rest = p.operands();
    if (rest.size() != 1)
        usage(audit::SYNOPSIS);
    o.prefix = rest[0];
    return o;
}

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    return audit::run(parse(argc, argv));
}
