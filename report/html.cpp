// The page: one map of the set, files down and blocks across, a cell per
// block (or per bucket of blocks and files, so that a set of any size fits
// on a screen), coloured by cause. A cell that the clients did not all see
// alike is drawn hollow: one map keeps the place of every finding where the
// eye can compare it, which 64 maps side by side would not. A second map
// holds only those cells, shaded by how many clients saw damage there, so
// that one client's bad cache and one client's stale good copy of damage on
// the storage never look alike; the list under the maps says who saw what.
#include "write.hpp"

#include "program.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <sys/stat.h>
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

// The first bytes of every page, by which a page is told from any other
// file before it is replaced.
constexpr std::string_view MARK =
    "<!DOCTYPE html>\n<!-- written by sweepreport --html, which may replace it -->\n";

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
    if (f.kind == "intermittent")
        return "intermittent";
    if (f.kind == "lost")
        return "lost";
    return f.first >= 0 ? "other" : "file";
}

// What one client saw in one cell: blocks lo to hi of a file, clipped to
// the cell, alike when what the account says of them is (finding::said).
struct piece {
    int client;
    int index;
    std::uint64_t seen;
    std::int64_t lo;
    std::int64_t hi;
    auto operator<=>(const piece&) const = default;
};

struct cell {
    std::set<std::string> tints;
    std::vector<piece> pieces;
    std::vector<const finding*> found; // the first few, for the cell's title
    std::size_t findings = 0;
    int of = 0; // the clients that reached its files: a client cut off before them saw nothing there
};

// How many clients saw anything in a cell, and whether every client saw
// the very same there, block by block: a client whose run of bad blocks
// starts a block earlier than the others' saw the blocks they share alike.
struct judgement {
    std::size_t seen = 0;
    bool alike = true;
};

judgement judge_cell(std::vector<piece>& pieces, std::size_t clients)
{
    std::sort(pieces.begin(), pieces.end());
    std::size_t kept = 0;
    for (const piece& p : pieces) {
        piece* last = kept > 0 ? &pieces[kept - 1] : nullptr;
        if (last != nullptr && last->client == p.client && last->index == p.index && last->seen == p.seen &&
            p.lo <= last->hi + 1)
            last->hi = std::max(last->hi, p.hi);
        else
            pieces[kept++] = p;
    }
    pieces.resize(kept);
    judgement j;
    auto same = [](const piece& a, const piece& b) {
        return a.index == b.index && a.seen == b.seen && a.lo == b.lo && a.hi == b.hi;
    };
    std::size_t first = 0;
    std::size_t first_size = 0;
    for (std::size_t at = 0; at < pieces.size();) {
        std::size_t end = at;
        while (end < pieces.size() && pieces[end].client == pieces[at].client)
            ++end;
        if (++j.seen == 1) {
            first = at;
            first_size = end - at;
        } else if (end - at != first_size ||
                   !std::equal(pieces.begin() + static_cast<std::ptrdiff_t>(at),
                               pieces.begin() + static_cast<std::ptrdiff_t>(end),
                               pieces.begin() + static_cast<std::ptrdiff_t>(first), same)) {
            j.alike = false;
        }
        at = end;
    }
    j.alike = j.alike && j.seen == clients;
    return j;
}

std::string range(std::int64_t first, std::int64_t size, const char* one, const char* many, std::int64_t end)
{
    std::int64_t last = std::min(first + size, end) - 1;
    if (last <= first)
        return std::string(one) + " " + std::to_string(first);
    return std::string(many) + " " + std::to_string(first) + "-" + std::to_string(last);
}

// The colour of a cell of the map of disagreements: blue where few clients
// saw damage (a client's cache, path or replica), red where most did (the
// storage, with a client that still holds a good copy), and near black
// where every client saw damage but not the same.
constexpr int FEW[3] = {33, 102, 172};
constexpr int MOST[3] = {178, 24, 43};
constexpr const char* UNALIKE = "#222222";

std::string share_colour(std::size_t seen, std::size_t of)
{
    if (seen >= of)
        return UNALIKE;
    const double t = of <= 2 ? 0.5 : static_cast<double>(seen - 1) / static_cast<double>(of - 2);
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", static_cast<int>(FEW[0] + (MOST[0] - FEW[0]) * t + 0.5),
                  static_cast<int>(FEW[1] + (MOST[1] - FEW[1]) * t + 0.5),
                  static_cast<int>(FEW[2] + (MOST[2] - FEW[2]) * t + 0.5));
    return out;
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
.maps { display: flex; flex-wrap: wrap; align-items: flex-start; gap: 0 3em; }
.maps p { max-width: 40em; } .maps.level { align-items: flex-end; }
)";

// One colour per cause, far apart, so a band, a patch and a stray block
// stand out against the empty map, and a cause can be told at a glance.
const std::map<std::string, std::string> COLOURS = {
    {"marker", "#d62728"}, {"zeros", "#1f77b4"}, {"misplaced", "#ff7f0e"},  {"bitflips", "#9467bd"},
    {"torn", "#e6c300"},   {"other", "#8c564b"}, {"unreadable", "#111111"}, {"intermittent", "#7f7f7f"},
    {"file", "#17becf"},   {"mixed", "#e377c2"},
    // The causes of a stamped set: blocks of another write, and a write
    // that fsync acknowledged and the storage lost, the darkest of them.
    {"stale", "#2ca02c"},  {"ahead", "#98df8a"}, {"misdirected", "#bcbd22"}, {"foreign", "#c49c94"},
    {"lost", "#7b0000"},
};

// The shape of one map: which files and blocks a row and a column of cells
// hold, and how large a cell is drawn.
struct layout {
    std::int64_t files = 1;  // rows of the map cover files 0 to files - 1,
    std::vector<int> listed; // or, when not empty, one row each of these
    std::int64_t blocks = 1; // columns cover blocks 0 to blocks - 1
    std::int64_t per_row = 1;
    std::int64_t per_column = 1;
    std::int64_t rows = 1;
    std::int64_t columns = 1;
    int side = 4;
    int tall = 4;
    int gutter = 6;
    int x0 = 0;
};

layout lay_out(std::int64_t files, std::vector<int> listed, std::int64_t blocks, std::int64_t most_columns)
{
    layout l;
    l.files = files;
    l.listed = std::move(listed);
    l.blocks = blocks;
    l.per_row = l.listed.empty() ? (files + MAX_ROWS - 1) / MAX_ROWS : 1;
    l.per_column = (blocks + most_columns - 1) / most_columns;
    l.rows =
        l.listed.empty() ? (files + l.per_row - 1) / l.per_row : static_cast<std::int64_t>(l.listed.size());
    l.columns = (blocks + l.per_column - 1) / l.per_column;
    // Cells as large as fit, and never smaller than can be seen, so that
    // the whole map is on one screen; one more column at the left holds
    // what concerns a file as a whole.
    l.side = static_cast<int>(std::clamp<std::int64_t>(MAP_WIDTH / (l.columns + 1), 4, 20));
    l.tall = static_cast<int>(std::clamp<std::int64_t>(MAP_HEIGHT / l.rows, 4, l.side));
    l.gutter = l.side + std::max(2, l.side / 2);
    l.x0 = LEFT + l.gutter;
    return l;
}

std::int64_t first_file(const layout& l, std::int64_t row)
{
    return l.listed.empty() ? row * l.per_row : l.listed[static_cast<std::size_t>(row)];
}

void open_map(std::string& page, const char* id, const layout& l)
{
    const int width = l.x0 + static_cast<int>(l.columns) * l.side + 1;
    const int height = TOP + static_cast<int>(l.rows) * l.tall + 1;
    page += "<svg id=\"" + std::string(id) + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
            std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" data-files=\"" +
            std::to_string(l.listed.empty() ? l.files : static_cast<std::int64_t>(l.listed.size())) +
            "\" data-blocks=\"" + std::to_string(l.blocks) + "\" data-files-per-row=\"" +
            std::to_string(l.per_row) + "\" data-blocks-per-cell=\"" + std::to_string(l.per_column) + "\">\n";
    page += "<rect x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(TOP) + "\" width=\"" +
            std::to_string(l.side) + "\" height=\"" + std::to_string(l.rows * l.tall) +
            "\" fill=\"#eef7f8\"/>\n";
    page += "<rect x=\"" + std::to_string(l.x0) + "\" y=\"" + std::to_string(TOP) + "\" width=\"" +
            std::to_string(l.columns * l.side) + "\" height=\"" + std::to_string(l.rows * l.tall) +
            "\" fill=\"#f3f3f3\"/>\n";
    // Numbers every so many cells, on the edges; a listed file has its
    // own on every row.
    const std::int64_t row_step =
        l.listed.empty() ? std::max<std::int64_t>(1, (40 + l.tall - 1) / l.tall) : 1;
    const std::int64_t column_step = std::max<std::int64_t>(1, (48 + l.side - 1) / l.side);
    for (std::int64_t r = 0; r < l.rows; r += row_step)
        page += "<text x=\"" + std::to_string(LEFT - 4) + "\" y=\"" +
                std::to_string(TOP + r * l.tall + std::min(l.tall, 10)) + "\" text-anchor=\"end\">" +
                std::to_string(first_file(l, r)) + "</text>\n";
    for (std::int64_t col = 0; col < l.columns; col += column_step)
        page += "<text x=\"" + std::to_string(l.x0 + col * l.side) + "\" y=\"" + std::to_string(TOP - 5) +
                "\">" + std::to_string(col * l.per_column) + "</text>\n";
    page += "<text x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(TOP - 5) + "\">file</text>\n";
}

// The cells of one map, a row at a time: the findings come by index, so a
// row is whole once a finding of a later one comes, and only its cells are
// held, however many findings the set has.
class grid {
  public:
    grid(const account& a, const layout& l, std::string& page, std::string* disagreements)
        : a_(a), l_(l), page_(page), disagreements_(disagreements)
    {
    }

    void add(const finding& f, std::int64_t row)
    {
        if (row != row_)
            flush();
        row_ = row;
        std::int64_t lo = 0;
        std::int64_t hi = 0;
        std::int64_t from = -1;
        std::int64_t to = -1;
        if (f.first >= 0) {
            // Past the map's blocks is for the map of longer files.
            if (f.first >= l_.blocks)
                return;
            lo = f.first;
            hi = std::min(f.first + std::max<std::int64_t>(f.count, 1), l_.blocks) - 1;
            from = lo / l_.per_column;
            to = hi / l_.per_column;
        }
        for (std::int64_t col = from; col <= to; ++col) {
            cell& c = cells_[col];
            c.tints.insert(tint(f));
            const std::int64_t clo = col < 0 ? 0 : std::max(lo, col * l_.per_column);
            const std::int64_t chi = col < 0 ? 0 : std::min(hi, (col + 1) * l_.per_column - 1);
            for (int who : f.clients)
                c.pieces.push_back({who, f.index, f.said, clo, chi});
            if (c.found.size() < 4)
                c.found.push_back(&f);
            ++c.findings;
            c.of = std::max(c.of, f.of);
        }
    }

    void flush()
    {
        for (auto& [col, c] : cells_)
            draw(col, c);
        cells_.clear();
    }

    std::set<std::string> used; // the colours drawn

  private:
    void draw(std::int64_t col, cell& c)
    {
        const auto clients = static_cast<std::size_t>(c.of);
        const judgement j = judge_cell(c.pieces, clients);
        const bool some = !j.alike;
        // The cause comes from a log as written, and so may hold markup.
        const std::string t = escaped(c.tints.size() == 1 ? *c.tints.begin() : "mixed");
        used.insert(c.tints.size() == 1 ? *c.tints.begin() : "mixed");
        const int x = col < 0 ? LEFT : l_.x0 + static_cast<int>(col) * l_.side;
        const int y = TOP + static_cast<int>(row_) * l_.tall;
        const std::int64_t file = first_file(l_, row_);
        std::string place = l_.listed.empty() ? range(file, l_.per_row, "file", "files", l_.files)
                                              : "file " + std::to_string(file);
        place += col < 0 ? std::string(", the file")
                         : ", " + range(col * l_.per_column, l_.per_column, "block", "blocks", l_.blocks);
        std::string label = place;
        for (const finding* f : c.found)
            label += "\n" + std::to_string(f->index) + ": " + f->what + ", " + seen_by(a_, f->clients, f->of);
        if (c.findings > c.found.size())
            label += "\n" + std::to_string(c.findings - c.found.size()) + " more";
        const std::string where = "data-file=\"" + std::to_string(file) + "\" data-block=\"" +
                                  (col < 0 ? std::string("file") : std::to_string(col * l_.per_column)) +
                                  "\"";
        page_ +=
            "<rect class=\"cell t-" + t + (some ? " some" : "") + "\" " + where + " data-cause=\"" + t + "\"";
        // A hollow cell keeps an edge of its colour a quarter of its side wide.
        const int edge = std::max(1, std::min(l_.side, l_.tall) / 4);
        if (some)
            page_ += " x=\"" + std::to_string(x + edge / 2.0) + "\" y=\"" + std::to_string(y + edge / 2.0) +
                     "\" width=\"" + std::to_string(l_.side - edge) + "\" height=\"" +
                     std::to_string(l_.tall - edge) + "\" stroke-width=\"" + std::to_string(edge) + "\"";
        else
            page_ += " x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
                     std::to_string(l_.side) + "\" height=\"" + std::to_string(l_.tall) +
                     "\" stroke-width=\"0\"";
        page_ += "><title>" + escaped(label) + "</title></rect>\n";
        if (!some || disagreements_ == nullptr)
            return;
        const bool all = j.seen >= clients;
        const std::string share =
            all ? "all " + std::to_string(clients) + " saw damage here, not alike"
                : "damage seen by " + std::to_string(j.seen) + " of " + std::to_string(clients) + " clients";
        *disagreements_ += "<rect class=\"share" + std::string(all ? " unalike" : "") + "\" " + where +
                           " data-seen=\"" + std::to_string(j.seen) + "\" data-of=\"" +
                           std::to_string(clients) + "\" x=\"" + std::to_string(x) + "\" y=\"" +
                           std::to_string(y) + "\" width=\"" + std::to_string(l_.side) + "\" height=\"" +
                           std::to_string(l_.tall) + "\" fill=\"" + share_colour(j.seen, clients) +
                           "\"><title>" + escaped(place + ": " + share) + "</title></rect>\n";
    }

    const account& a_;
    const layout& l_;
    std::string& page_;
    std::string* disagreements_;
    std::int64_t row_ = -1;
    std::map<std::int64_t, cell> cells_; // by column, -1 the file's
};

// The length most files of the set have: sweepaudit names each file of
// another length with the common one ("expected"), and a set without such
// a finding has one length, the largest the account knows.
std::int64_t common_length(const account& a)
{
    std::map<std::int64_t, long> votes;
    for (const finding& f : a.findings())
        if (f.kind == "length")
            if (const std::int64_t expected = a.said_number(f, "expected"); expected >= 0)
                ++votes[expected];
    if (votes.empty())
        return std::max<std::int64_t>(a.blocks_per_file(), 1);
    // On a tie, the longer: fewer files are then drawn apart.
    auto most = votes.begin();
    for (auto it = votes.begin(); it != votes.end(); ++it)
        if (it->second >= most->second)
            most = it;
    return std::max<std::int64_t>(most->first, 1);
}

// The files that reach past the common length, with how far: drawn to the
// common length's scale they would squash every other file into a column.
std::map<int, std::int64_t> longer_files(const account& a, std::int64_t common)
{
    std::map<int, std::int64_t> longer;
    for (const finding& f : a.findings()) {
        std::int64_t end = f.first >= 0 ? f.first + std::max<std::int64_t>(f.count, 1) : 0;
        if (f.kind == "length")
            end = std::max(end, a.said_number(f, "blocks"));
        if (end > common)
            longer[f.index] = std::max(longer[f.index], end);
    }
    return longer;
}

// The section of the files longer than most: a row each, to a scale of
// their own; the colours it draws are added to used.
std::string longer_section(const account& a, std::int64_t files, std::int64_t common,
                           const std::map<int, std::int64_t>& longer, std::set<std::string>& used)
{
    std::vector<int> listed;
    std::int64_t most = 0;
    for (const auto& [index, end] : longer)
        if (static_cast<std::int64_t>(listed.size()) < MAX_ROWS) {
            listed.push_back(index);
            most = std::max(most, end);
        }
    // Half as many columns: a few rows of cells too thin would be missed.
    const layout strip = lay_out(files, listed, most, MAX_COLUMNS / 2);
    std::vector<int> row_of(static_cast<std::size_t>(files), -1);
    for (std::size_t r = 0; r < listed.size(); ++r)
        row_of[static_cast<std::size_t>(listed[r])] = static_cast<int>(r);
    std::string cells;
    grid far(a, strip, cells, nullptr);
    for (const finding& f : a.findings())
        if (f.first >= 0 && row_of[static_cast<std::size_t>(f.index)] >= 0)
            far.add(f, row_of[static_cast<std::size_t>(f.index)]);
    far.flush();
    used.insert(far.used.begin(), far.used.end());
    std::string section = "<h2>Files longer than most</h2>\n<p>" + std::to_string(longer.size()) + " file" +
                          plural(static_cast<long long>(longer.size())) +
                          (longer.size() == 1 ? " reaches" : " reach") + " past block " +
                          std::to_string(common - 1) + ", each a row of its own, blocks across to " +
                          std::to_string(most) + " block" + plural(most);
    if (strip.per_column > 1)
        section += "; a cell holds " + std::to_string(strip.per_column) + " blocks";
    if (longer.size() > listed.size())
        section += "; the first " + std::to_string(listed.size()) + " are drawn";
    section += ".</p>\n";
    open_map(section, "longer", strip);
    return section + cells + "</svg>\n";
}

void legend_of(std::string& page, const std::set<std::string>& used, const std::string& every)
{
    page += "<p class=\"legend\">";
    for (const auto& t : used)
        page += "<span><i class=\"t-" + escaped(t) + "\"></i>" +
                (t == "file"    ? "the whole file"
                 : t == "mixed" ? "several causes"
                 : t == "lost"  ? "acknowledged write lost"
                                : escaped(t)) +
                "</span>";
    page += "<span><i class=\"hollow\"></i>not seen alike by " + every + "</span></p>\n";
}

// The shares the legend of the map of disagreements shows: the fewest and
// the most clients short of all, and a few between.
std::vector<std::size_t> shares_shown(std::size_t clients)
{
    std::vector<std::size_t> shown;
    for (std::size_t k : {std::size_t{1}, clients / 4, clients / 2, clients - clients / 4, clients - 1})
        if (k >= 1 && k < clients && (shown.empty() || k > shown.back()))
            shown.push_back(k);
    return shown;
}

// The files of the account beside the page: one of them, given for the
// page by mistake, is never written over.
struct identity {
    dev_t device;
    ino_t inode;
};

const char* type_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    }
    return "not a regular file";
}

// Whether fd starts with the mark of a page, reading no further.
bool marked(int fd)
{
    char head[MARK.size()];
    std::size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(head, got) == MARK;
}

// Writes the page beside path and renames it over path, so that a page
// written in part (a full disk, a quota) never takes an earlier one's place.
bool write_page(const std::string& path, const std::string& page)
{
    const std::size_t slash = path.rfind('/');
    std::string temp =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".sweepreport-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // Made 0600; a page is for anyone the umask lets read it, as a file
    // that open creates would be.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    const char* p = page.data();
    std::size_t left = page.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = err;
    }
    return ok;
}

} // namespace

refusal refuse_page(const std::string& path, std::span<char* const> logs)
{
    struct stat at;
    if (::stat(path.c_str(), &at) == 0)
        for (const char* log : logs) {
            struct stat l;
            if (::stat(log, &l) == 0 && l.st_dev == at.st_dev && l.st_ino == at.st_ino)
                return {std::string("the same file as the log ") + log + "; not replaced", 0};
        }
    // Nothing there, or nothing this user may see: the write says which.
    if (::lstat(path.c_str(), &at) != 0)
        return {};
    if (!S_ISREG(at.st_mode))
        return {std::string(type_of(at.st_mode)) + ", not a page of sweepreport; not replaced", 0};
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {"not read, so not replaced", errno};
    struct stat opened;
    const bool page = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && marked(fd);
    ::close(fd);
    if (!page)
        return {"not a page of sweepreport; not replaced", 0};
    return {};
}

bool write_html(const account& a, const verdict& v, const std::string& path)
{
    const std::int64_t files = std::max(a.names(), 1);
    const std::int64_t common = common_length(a);
    const std::map<int, std::int64_t> longer = longer_files(a, common);
    const std::size_t clients = a.clients().size();
    const layout map = lay_out(files, {}, common, MAX_COLUMNS);
    // Where a client did not finish, or went through fewer names, "every
    // client" on the page is every one that reached the files in question,
    // as the account has it.
    const bool whole = a.all_finished() && a.fewer_names() == 0;
    const std::string every = whole ? "every client" : "every client that reached them";

    std::string page;
    page.reserve(8192 + a.findings().size() * 200);
    page += MARK;
    page += "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>sweepreport: " + escaped(v.says) +
            "</title>\n<style>" + STYLE;
    for (const auto& [t, c] : COLOURS)
        page += ".t-" + t + " { fill: " + c + "; stroke: " + c + "; } .legend i.t-" + t +
                " { background: " + c + "; }\n";
    page += "</style>\n</head>\n<body>\n<h1>sweepreport: " + std::to_string(clients) + " client" +
            plural(static_cast<long long>(clients)) + "</h1>\n";
    page += "<p class=\"verdict status-" + std::to_string(v.status) + "\" id=\"verdict\" data-status=\"" +
            std::to_string(v.status) + "\">" + escaped(v.says) + "</p>\n";

    // The maps are drawn before their legends are known: each goes to a
    // string of its own, and the page takes them in order.
    std::string drawn;
    std::string disagreements;
    grid main(a, map, drawn, &disagreements);
    for (const finding& f : a.findings())
        main.add(f, f.index / map.per_row);
    main.flush();
    std::set<std::string> used = main.used;
    const std::string apart = longer.empty() ? std::string() : longer_section(a, files, common, longer, used);

    // The two maps side by side where the window is wide enough, so that
    // the first screen shows where the clients disagree: a hollow cell of
    // a tall map is a thin outline, and its share below the fold is missed.
    // Two maps of one height end level, so that their rows line up.
    page += std::string("<div class=\"maps") + (disagreements.empty() ? "" : " level") +
            "\">\n<section>\n<h2>Damage map</h2>\n<p>Files down, blocks across";
    if (map.per_row > 1 || map.per_column > 1)
        page += "; a cell holds " + std::to_string(map.per_row) + " file" + plural(map.per_row) + " of " +
                std::to_string(map.per_column) + " block" + plural(map.per_column);
    page += ". The column at the left is for findings about a whole file (missing, not whole blocks, a wrong "
            "length, cannot be opened). Solid cells were seen alike by " +
            every + "; hollow ones only by some, or not alike.";
    if (!longer.empty())
        page += " The map is " + std::to_string(common) + " block" + plural(common) +
                " wide, the length of most files; the files longer than that are drawn whole under it.";
    page += "</p>\n";
    legend_of(page, used, every);
    open_map(page, "map", map);
    page += drawn + "</svg>\n";

    page += "</section>\n<section>\n<h2>Map of the disagreements</h2>\n";
    // The map does not show every disagreement (files longer than most are
    // drawn apart, a client in no log has no cell): alike is said only
    // where the verdict says so too.
    const bool alike = std::string_view(v.word) == "same" || std::string_view(v.word) == "clean";
    if (disagreements.empty() && alike) {
        page += "<p id=\"agreement\">Every cell of the map was seen alike by " + every + ".</p>\n";
    } else if (disagreements.empty()) {
        page += "<p id=\"agreement\">No cell of this map is told apart; the verdict above says where the "
                "account differs or is not whole.</p>\n";
    } else {
        page += "<p>The hollow cells of the map alone, by the share of the clients that saw damage in each: "
                "blue where few did (a client's cache, path or replica), red where most did (the storage, "
                "with some clients still holding a good copy).</p>\n<p class=\"legend\">";
        for (std::size_t k : shares_shown(clients))
            page += "<span><i style=\"background: " + share_colour(k, clients) + "\"></i>" +
                    std::to_string(k) + " of " + std::to_string(clients) + "</span>";
        page += "<span><i style=\"background: " + std::string(UNALIKE) + "\"></i>" +
                (whole ? "all " + std::to_string(clients) : std::string("all that reached them")) +
                ", not alike</span></p>\n";
        open_map(page, "shares", map);
        page += disagreements + "</svg>\n";
    }
    // The files longer than most are as wide as the longest: under both.
    page += "</section>\n</div>\n" + apart;

    page += "<h2>Clients</h2>\n<table id=\"clients\">\n<tr><th>client</th><th>log</th><th>finished</th>"
            "<th>names</th><th>files read</th><th>blocks</th><th>bad blocks</th><th>unreadable blocks</th>"
            "<th>findings</th><th>seen by only some</th></tr>\n";
    std::vector<long> by_some(clients);
    for (const finding& f : a.findings())
        if (!a.by_all(f))
            for (int c : f.clients)
                ++by_some[static_cast<std::size_t>(c)];
    for (std::size_t i = 0; i < clients; ++i) {
        const client& c = a.clients()[i];
        auto count = [&](const char* key) {
            auto it = c.summary.find(key);
            return it != c.summary.end() && it->is_number_integer() ? std::to_string(it->get<std::int64_t>())
                                                                    : std::string();
        };
        // An unfinished client's names are as far as it is known to have
        // gone, as the account's line says.
        const std::string names = c.finished      ? count("names")
                                  : c.reached > 0 ? "at least " + std::to_string(c.reached)
                                                  : std::string();
        page += "<tr><td>" + escaped(c.name) + "</td><td>" +
                (c.in_logs ? escaped(c.log) : std::string("<strong>in no log</strong>")) + "</td><td>" +
                (c.finished ? "yes" : "<strong>no</strong>") + "</td><td>" + names + "</td><td>" +
                count("files") + "</td><td>" + count("blocks") + "</td><td>" + count("bad_blocks") +
                "</td><td>" + count("unreadable_blocks") + "</td><td>" + std::to_string(c.findings) +
                "</td><td>" + std::to_string(by_some[i]) + "</td></tr>\n";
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
    page += "</ul>\n<h2>Seen by " + every + "</h2>\n<ul id=\"common\">\n";
    any = false;
    for (const group& g : all)
        if (g.all) {
            any = true;
            page += "<li><code>" + escaped(g.what) + "</code>: " + escaped(files_of(g.indices)) + "</li>\n";
        }
    if (!any)
        page += "<li>nothing</li>\n";
    page += "</ul>\n</body>\n</html>\n";
    return write_page(path, page);
}

} // namespace report
