// Any bytes, read as a C string, must give the block number the rules give:
// leading white space, one optional sign, digits up to the first non-digit,
// the rest ignored, no digits giving 0; a number outside the 32-bit signed
// range is refused, never wrapped round to another block.
#include "damage.hpp"
#include "fuzz_check.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The rules written a second way: the digits are kept as text and the range
// is settled by comparing that text with the limits, so no arithmetic is
// shared with the program's reading.
std::optional<std::int32_t> by_the_rules(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    std::string digits;
    while (*text >= '0' && *text <= '9')
        digits += *text++;
    digits.erase(0, digits.find_first_not_of('0'));
    const std::string limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
        return std::nullopt;
    long long magnitude = digits.empty() ? 0 : std::stoll(digits);
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// And the C library's own reading, which the rules describe.
std::optional<std::int32_t> by_strtoll(const char* text)
{
    errno = 0;
    long long value = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string shown(const std::optional<std::int32_t>& block)
{
    return block ? std::to_string(*block) : "refused";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* argument = text.c_str(); // as argv would hold it: up to the first NUL
    const std::optional<std::int32_t> got = damage::parse_block(argument);
    const std::optional<std::int32_t> rules = by_the_rules(argument);
    const std::optional<std::int32_t> libc = by_strtoll(argument);
    fuzz::require(got == rules, argument, "parse_block gave " + shown(got) + ", the rules " + shown(rules));
    fuzz::require(rules == libc, argument, "the rules gave " + shown(rules) + ", strtoll " + shown(libc));
    return 0;
}
