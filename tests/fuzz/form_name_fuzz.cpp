// Any prefix up to a few KiB and any index: the name formed must be exactly
// the "%s%i" text when that fits in the 1023 bytes of the name buffer, and
// refused otherwise, never cut short and never written past the buffer,
// which sits alone on the heap so that AddressSanitizer sees any overrun.
#include "fuzz_check.hpp"
#include "pattern.hpp"

#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < sizeof(int))
        return 0;
    int index;
    std::memcpy(&index, data, sizeof index);
    const std::string bytes(reinterpret_cast<const char*>(data) + sizeof index, size - sizeof index);
    const std::string prefix = bytes.c_str(); // a C string ends at its first NUL

    auto filename = std::make_unique<char[]>(pattern::NAME_SIZE);
    std::memset(filename.get(), 'x', pattern::NAME_SIZE);
    const bool formed = pattern::form_name(
        std::span<char, pattern::NAME_SIZE>(filename.get(), pattern::NAME_SIZE), prefix.c_str(), index);

    const std::string expected = prefix + std::to_string(index);
    const bool fits = expected.size() <= pattern::NAME_SIZE - 1;
    const std::string input = std::to_string(index) + " after " + prefix;
    fuzz::require(formed == fits, input,
                  fits ? "a name that fits was refused" : "a name too long was formed");
    if (fits)
        fuzz::require(std::memcmp(filename.get(), expected.c_str(), expected.size() + 1) == 0, input,
                      "the name formed is not prefix followed by the index");
    else
        fuzz::require(filename[0] == '\0', input, "a refused name left text in the buffer");

    // The set check: index 999 is the longest name of a set.
    const bool set_fits = prefix.size() + 3 <= pattern::NAME_SIZE - 1;
    fuzz::require(pattern::set_names_fit(prefix.c_str()) == set_fits, input,
                  set_fits ? "a prefix whose set fits was refused"
                           : "a prefix too long for index 999 was let through");
    return 0;
}
