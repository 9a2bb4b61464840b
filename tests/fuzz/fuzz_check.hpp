// How a harness reports a broken invariant: the input and what went wrong,
// then abort(), which libFuzzer records as a crash with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline void require(bool holds, const std::string& input, const std::string& what)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken invariant: %s\ninput (%zu bytes): \"", what.c_str(), input.size());
    for (unsigned char c : input)
        std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\"\n");
    std::abort();
}

} // namespace fuzz
