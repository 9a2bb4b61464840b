/*
 * Picks text out of Markdown by plain string search, without a parser. Headings and fences count
 * only when they match exactly, so an indented fence goes unnoticed.
 */
#include "markdown.hpp"

#include "kit.hpp"

#include <optional>
#include <utility>

namespace kit {

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    // Resuming past the inserted text lets `to` contain `from`: "a" to "aa" turns "aba" into
    // "aabaa". `from` must not be empty, since it would match for ever.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::vector<std::string> fenced_blocks(const std::string& text, const std::string& kind)
{
    std::vector<std::string> blocks;
    std::optional<std::string> block;
    for (const auto& line : split_lines(text)) {
        if (!block && line == "```" + kind)
            block = "";
        else if (block && line == "```")
            blocks.push_back(*std::exchange(block, std::nullopt));
        else if (block)
            *block += line + "\n";
    }
    return blocks;
}

std::string readme_section(const std::string& name)
{
    std::string readme = read_file(SWEEPKIT_SOURCE_DIR "/README.md");
    std::size_t start = readme.find("\n## " + name + "\n");
    if (start == std::string::npos)
        return {};
    // Starting one past the newline at start skips this section's own heading. A "### " heading
    // does not end the section.
    std::size_t end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace kit
