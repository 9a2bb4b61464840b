// The command line of the kit's own programs (sweepfill, sweepaudit,
// sweepdrop), read as Linux users expect: getopt_long, "--files=5" as well
// as "--files 5", "--" before an operand that starts with "-", and --help
// and --version answered alike by each. The options come before the
// operands; the first operand ends them.
#pragma once

#include <cstdint>
#include <span>

namespace cli {

// One option of a program, as it is given and as --help shows it.
struct option {
    const char* name;  // the long name, without "--"
    const char* value; // what its value is called in --help ("N"), or nullptr for a flag
    const char* help;  // its line in --help
};

// A program's command line: the synopsis its usage line and --help show,
// and its options, --help and --version aside.
struct command {
    const char* synopsis;
    std::span<const option> options;
};

inline constexpr int END = -1;

class parser {
  public:
    parser(int argc, char* argv[], const command& c);

    // The next option given, as its index in the command's options, or END
    // once the options are over. --help and --version are answered here and
    // end the program; an unknown option, a missing or unwanted value and an
    // option given twice are told in one line, status::USAGE.
    [[nodiscard]] int next();

    // The value of the option next() returned.
    [[nodiscard]] const char* value() const { return value_; }

    // The value of the option next() returned as a count from lo to hi
    // (digits only); anything else is told as a wrong option.
    [[nodiscard]] std::int64_t count(std::int64_t lo, std::int64_t hi) const;

    // What follows the options, once next() has returned END.
    [[nodiscard]] std::span<char* const> operands() const;

    // Tells what is wrong with the option next() returned, with the way to
    // the help, and exits with status::USAGE.
    [[noreturn]] void wrong(const char* what) const;

  private:
    int argc_;
    char** argv_;
    const command& command_;
    int current_ = END;
    const char* value_ = nullptr;
    std::uint32_t given_ = 0;
};

// The operands of a program that has no options of its own: the command
// line read by a parser to its end.
[[nodiscard]] std::span<char* const> operands(int argc, char* argv[], const command& c);

} // namespace cli
