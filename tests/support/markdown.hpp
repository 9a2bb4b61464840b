// The README as the tests that run what it shows read it: its sections, the
// blocks fenced in them, and the words put in for the machine here.
// Link the CMake target `kit_markdown`.
#pragma once

#include <string>
#include <vector>

namespace kit {

// s with every `from` replaced by `to`, left to right; what `to` brings in
// is not searched again.
std::string replace_all(std::string s, const std::string& from, const std::string& to);

// Every block of a Markdown text fenced as ```kind, each line ending in a
// newline; a block left open is none.
std::vector<std::string> fenced_blocks(const std::string& text, const std::string& kind);

// The README's section "## name", from its heading to the next; empty when
// it has none.
std::string readme_section(const std::string& name);

} // namespace kit
