// The page: one map of the set, files down and blocks across, a cell per
// block (or per bucket of blocks and files, so that a set of any size fits
// on a screen), coloured by cause. A cell that only some clients saw is
// drawn hollow: one map keeps the place of every finding where the eye
// can compare it, which 64 maps side by side would not, and the list under
// the map says who saw what.
#include "write.hpp"

#include "program.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

namespace report {
namespace {

// At most this many rows and columns of cells: 1000 files of 256 blocks
// fit a screen as 200 rows of 5 files and 128 columns of 2 blocks.
constexpr std::int64_t MAX_ROWS = 200;
constexpr std::int64_t MAX_COLUMNS = 200;
constexpr int MAP_WIDTH = 960;
constexpr int MAP_HEIGHT = 800;
constexpr int LEFT = 44; // room for the file numbers
constexpr int TOP = 18;  // and for the block numbers

std::string escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Control characters of a name would be lost or misread.
            if (static_cast<unsigned char>(c) < 0x20)
                out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
            else
                out += c;
        }
    }
    return out;
}

// The colour class of a finding: its cause for bad blocks, else its kind.
std::string tint(const finding& f)
{
    if (f.kind == "bad")
        return f.cause;
    if (f.kind == "read_error")
        return "unreadable";
    return f.first >= 0 ? "other" : "file";
}

// A cell is seen by all when every client saw some finding in it: a client
// whose run of bad blocks starts a block earlier than the others' saw the
// blocks they share all the same.
struct cell {
    std::set<std::string> tints;
    std::set<int> seen;
    std::vector<const finding*> found;
};

std::string range(std::int64_t first, std::int64_t size, const char* one, const char* many, std::int64_t end)
{
    std::int64_t last = std::min(first + size, end) - 1;
    if (last <= first)
        return std::string(one) + " " + std::to_string(first);
    return std::string(many) + " " + std::to_string(first) + "-" + std::to_string(last);
}

const char* STYLE = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
.verdict { font-weight: bold; }
.status-0 { color: #1a7f37; } .status-5 { color: #9a6700; } .status-7 { color: #cf222e; }
table { border-collapse: collapse; } td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: right; }
td:first-child, th:first-child { text-align: left; }
svg text { font: 10px sans-serif; fill: #555; }
.legend span { display: inline-block; margin-right: 1.2em; }
.legend i { display: inline-block; width: 12px; height: 12px; vertical-align: middle; margin-right: 4px; }
.legend i.hollow { background: #fff !important; border: 3px solid #333; width: 6px; height: 6px; }
rect.cell.some { fill: #fff !important; }
li code { white-space: pre-wrap; }
)";

// One colour per cause, far apart, so a band, a patch and a stray block
// stand out against the empty map, and a cause can be told at a glance.
const std::map<std::string, std::string> COLOURS = {
    {"marker", "#d62728"},     {"zeros", "#1f77b4"}, {"misplaced", "#ff7f0e"},
    {"bitflips", "#9467bd"},   {"torn", "#e6c300"},  {"other", "#8c564b"},
    {"unreadable", "#111111"}, {"file", "#17becf"},  {"mixed", "#e377c2"},
};

} // namespace

bool write_html(const account& a, const verdict& v, const std::string& path)
{
    const std::int64_t files = std::max(a.names(), 1);
    const std::int64_t blocks = std::max<std::int64_t>(a.blocks_per_file(), 1);
    const std::int64_t per_row = (files + MAX_ROWS - 1) / MAX_ROWS;
    const std::int64_t per_column = (blocks + MAX_COLUMNS - 1) / MAX_COLUMNS;
    const std::int64_t rows = (files + per_row - 1) / per_row;
    const std::int64_t columns = (blocks + per_column - 1) / per_column;
    // Cells as large as fit, and never smaller than can be seen, so that
    // the whole map is on one screen; one more column at the left holds
    // what concerns a file as a whole.
    const int side = static_cast<int>(std::clamp<std::int64_t>(MAP_WIDTH / (columns + 1), 4, 20));
    const int tall = static_cast<int>(std::clamp<std::int64_t>(MAP_HEIGHT / rows, 4, side));
    const int gutter = side + std::max(2, side / 2);

    std::map<std::pair<std::int64_t, std::int64_t>, cell> cells; // (row, column), column -1 the file's
    for (const finding& f : a.findings()) {
        const std::int64_t row = f.index / per_row;
        std::int64_t from = -1;
        std::int64_t to = -1;
        if (f.first >= 0) {
            from = f.first / per_column;
            to = (f.first + std::max<std::int64_t>(f.count, 1) - 1) / per_column;
        }
        for (std::int64_t col = from; col <= to; ++col) {
            cell& c = cells[{row, col}];
            c.tints.insert(tint(f));
            c.seen.insert(f.clients.begin(), f.clients.end());
            c.found.push_back(&f);
        }
    }

    std::string page;
    page.reserve(4096 + cells.size() * 160);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>sweepreport: " +
            escaped(v.says) + "</title>\n<style>" + STYLE;
    for (const auto& [t, c] : COLOURS)
        page += ".t-" + t + " { fill: " + c + "; stroke: " + c + "; } .legend i.t-" + t +
                " { background: " + c + "; }\n";
    page += "</style>\n</head>\n<body>\n<h1>sweepreport: " + std::to_string(a.clients().size()) + " client" +
            plural(static_cast<long long>(a.clients().size())) + "</h1>\n";
    page += "<p class=\"verdict status-" + std::to_string(v.status) + "\" id=\"verdict\" data-status=\"" +
            std::to_string(v.status) + "\">" + escaped(v.says) + "</p>\n";

    page += "<h2>Damage map</h2>\n<p>Files down, blocks across";
    if (per_row > 1 || per_column > 1)
        page += "; a cell holds " + std::to_string(per_row) + " file" + plural(per_row) + " of " +
                std::to_string(per_column) + " block" + plural(per_column);
    page +=
        ". The column at the left is for findings about a whole file (missing, not whole blocks, a wrong "
        "length, cannot be opened). Solid cells were seen by every client, hollow ones only by some.</p>\n";
    std::set<std::string> used;
    for (const auto& [place, c] : cells)
        used.insert(c.tints.size() == 1 ? *c.tints.begin() : "mixed");
    page += "<p class=\"legend\">";
    for (const auto& t : used)
        page += "<span><i class=\"t-" + escaped(t) + "\"></i>" +
                (t == "file"    ? "the whole file"
                 : t == "mixed" ? "several causes"
                                : escaped(t)) +
                "</span>";
    page += "<span><i class=\"hollow\"></i>seen by only some clients</span></p>\n";

    const int width = LEFT + gutter + static_cast<int>(columns) * side + 1;
    const int height = TOP + static_cast<int>(rows) * tall + 1;
    page += "<svg id=\"map\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
            "\" height=\"" + std::to_string(height) + "\" data-files=\"" + std::to_string(files) +
            "\" data-blocks=\"" + std::to_string(blocks) + "\" data-files-per-row=\"" +
            std::to_string(per_row) + "\" data-blocks-per-cell=\"" + std::to_string(per_column) + "\">\n";
    const int x0 = LEFT + gutter;
    page += "<rect x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(TOP) + "\" width=\"" +
            std::to_string(side) + "\" height=\"" + std::to_string(rows * tall) + "\" fill=\"#eef7f8\"/>\n";
    page += "<rect x=\"" + std::to_string(x0) + "\" y=\"" + std::to_string(TOP) + "\" width=\"" +
            std::to_string(columns * side) + "\" height=\"" + std::to_string(rows * tall) +
            "\" fill=\"#f3f3f3\"/>\n";
    // Numbers every so many cells, on the edges.
    const std::int64_t row_step = std::max<std::int64_t>(1, (40 + tall - 1) / tall);
    const std::int64_t column_step = std::max<std::int64_t>(1, (48 + side - 1) / side);
    for (std::int64_t r = 0; r < rows; r += row_step)
        page += "<text x=\"" + std::to_string(LEFT - 4) + "\" y=\"" +
                std::to_string(TOP + r * tall + std::min(tall, 10)) + "\" text-anchor=\"end\">" +
                std::to_string(r * per_row) + "</text>\n";
    for (std::int64_t col = 0; col < columns; col += column_step)
        page += "<text x=\"" + std::to_string(x0 + col * side) + "\" y=\"" + std::to_string(TOP - 5) + "\">" +
                std::to_string(col * per_column) + "</text>\n";
    page += "<text x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(TOP - 5) + "\">file</text>\n";

    // A hollow cell keeps an edge of its colour a quarter of its side wide.
    const int edge = std::max(1, std::min(side, tall) / 4);
    for (const auto& [place, c] : cells) {
        const auto [row, col] = place;
        const bool some = c.seen.size() != a.clients().size();
        // The cause comes from a log as written, and so may hold markup.
        const std::string t = escaped(c.tints.size() == 1 ? *c.tints.begin() : "mixed");
        int x = col < 0 ? LEFT : x0 + static_cast<int>(col) * side;
        int y = TOP + static_cast<int>(row) * tall;
        std::string label = range(row * per_row, per_row, "file", "files", files);
        label += col < 0 ? std::string(", the file")
                         : ", " + range(col * per_column, per_column, "block", "blocks", blocks);
        for (std::size_t k = 0; k < c.found.size() && k < 4; ++k)
            label += "\n" + std::to_string(c.found[k]->index) + ": " + c.found[k]->what + ", " +
                     seen_by(a, c.found[k]->clients, c.found[k]->of);
        if (c.found.size() > 4)
            label += "\n" + std::to_string(c.found.size() - 4) + " more";
        page += "<rect class=\"cell t-" + t + (some ? " some" : "") + "\" data-file=\"" +
                std::to_string(row * per_row) + "\" data-block=\"" +
                (col < 0 ? std::string("file") : std::to_string(col * per_column)) + "\" data-cause=\"" + t +
                "\"";
        if (some)
            page += " x=\"" + std::to_string(x + edge / 2.0) + "\" y=\"" + std::to_string(y + edge / 2.0) +
                    "\" width=\"" + std::to_string(side - edge) + "\" height=\"" +
                    std::to_string(tall - edge) + "\" stroke-width=\"" + std::to_string(edge) + "\"";
        else
            page += " x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
                    std::to_string(side) + "\" height=\"" + std::to_string(tall) + "\" stroke-width=\"0\"";
        page += "><title>" + escaped(label) + "</title></rect>\n";
    }
    page += "</svg>\n";

    page += "<h2>Clients</h2>\n<table id=\"clients\">\n<tr><th>client</th><th>log</th><th>finished</th>"
            "<th>names</th><th>files read</th><th>blocks</th><th>bad blocks</th><th>unreadable blocks</th>"
            "<th>findings</th><th>seen by only some</th></tr>\n";
    std::vector<long> apart(a.clients().size());
    for (const finding& f : a.findings())
        if (!a.by_all(f))
            for (int c : f.clients)
                ++apart[static_cast<std::size_t>(c)];
    for (std::size_t i = 0; i < a.clients().size(); ++i) {
        const client& c = a.clients()[i];
        auto number = [&](const char* key) {
            auto it = c.summary.find(key);
            return it != c.summary.end() && it->is_number_integer() ? std::to_string(it->get<std::int64_t>())
                                                                    : std::string();
        };
        page += "<tr><td>" + escaped(c.name) + "</td><td>" + escaped(c.log) + "</td><td>" +
                (c.finished ? "yes" : "<strong>no</strong>") + "</td><td>" + number("names") + "</td><td>" +
                number("files") + "</td><td>" + number("blocks") + "</td><td>" + number("bad_blocks") +
                "</td><td>" + number("unreadable_blocks") + "</td><td>" + std::to_string(c.findings) +
                "</td><td>" + std::to_string(apart[i]) + "</td></tr>\n";
    }
    page += "</table>\n";

    std::vector<group> all = groups(a);
    page += "<h2>Where the clients disagree</h2>\n<ul id=\"disagreements\">\n";
    bool any = false;
    for (const group& g : all)
        if (!g.all) {
            any = true;
            page += "<li>" + escaped(seen_by(a, g.clients, g.of)) + ": <code>" + escaped(g.what) +
                    "</code>: " + escaped(files_of(g.indices)) + "</li>\n";
        }
    if (!any)
        page += "<li>nowhere</li>\n";
    page += "</ul>\n<h2>Seen by every client</h2>\n<ul id=\"common\">\n";
    any = false;
    for (const group& g : all)
        if (g.all) {
            any = true;
            page += "<li><code>" + escaped(g.what) + "</code>: " + escaped(files_of(g.indices)) + "</li>\n";
        }
    if (!any)
        page += "<li>nothing</li>\n";
    page += "</ul>\n</body>\n</html>\n";

    // A FIFO with no reader would hold the report for ever; opened with
    // O_NONBLOCK it fails at once instead (ENXIO), and one with a reader
    // takes the page as any pipe does.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const char* p = page.data();
    std::size_t left = page.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            errno = err;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return false;
    return true;
}

} // namespace report
