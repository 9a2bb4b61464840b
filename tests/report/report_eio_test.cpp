// sweepreport on the audits of clients of one eiofs set: one that met a read
// the storage refused once, one that did not, and one killed while a read
// of its hung, merged into one account, as text, as JSON Lines and as a
// page.
#include "eio_mount.hpp"
#include "kit.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int DISAGREE = 7;

// The cells of one map of the page: "file/block/cause", with " some" for a
// hollow one.
std::set<std::string> cells_of(const std::string& page, const std::string& cls)
{
    std::set<std::string> cells;
    const std::regex rect(
        "<rect class=\"" + cls +
        R"re(( t-([a-z]+))?( some| unalike)?" data-file="([0-9]+)" data-block="([a-z0-9]+)")re");
    for (std::sregex_iterator m(page.begin(), page.end(), rect), end; m != end; ++m)
        cells.insert((*m)[4].str() + "/" + (*m)[5].str() + "/" + (*m)[2].str() + (*m)[3].str());
    return cells;
}

// File 2's first read fails once; block 2 of file 150 never reads. node01
// audits first and meets both, node02 after it meets the unreadable block
// alone, and node03, on a mount where file 120 hangs, is killed there,
// past its progress line at 100 names. node03 never reached file 150: the
// block is seen by all that reached it, and the page draws it solid; the
// intermittent read is the one disagreement. node04, expected, wrote
// nothing at all.
TEST(ReportEio, AnAuditKilledMidRunAndAnIntermittentReadMakeAWholeAccount)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir backing;
    kit::temp_dir dir;
    for (int i = 0; i < 200; ++i)
        kit::write_patterned(backing / ("f" + std::to_string(i)), 4);
    {
        eio_mount mount(backing.path(), {{"f2", 1, EIO, eio_action::once}, {"f150", 2}});
        for (const char* client : {"node01", "node02"}) {
            kit::result r = kit::run_kit("sweepaudit", {"--json", "--files", "200", mount / "f"});
            ASSERT_EQ(r.status, 5) << client << ": " << r.err;
            kit::write_file(dir / (std::string(client) + ".json"), r.out);
        }
    }
    {
        eio_mount mount(backing.path(), {{"f120", 0, EIO, eio_action::hang}, {"f150", 2}});
        auto [r, reached] = run_while_waiting(mount, "sweepaudit", {"--json", "--files", "200", mount / "f"},
                                              [](std::optional<pid_t> reader) {
                                                  if (reader)
                                                      ::kill(*reader, SIGKILL);
                                              });
        ASSERT_TRUE(reached) << "the audit never reached f120: " << r.err;
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.out, "{\"kind\":\"progress\",\"names\":100}\n");
        kit::write_file(dir / "node03.json", r.out);
    }
    const std::vector<std::string> logs = {dir / "node01.json", dir / "node02.json", dir / "node03.json"};

    kit::result text = kit::run_kit("sweepreport", logs);
    EXPECT_EQ(text.out,
              "node01: 200 names, 200 files read, 799 blocks, 0 bad blocks, 1 unreadable block, 2 findings\n"
              "node02: 200 names, 200 files read, 799 blocks, 0 bad blocks, 1 unreadable block, 1 finding\n"
              "node03: did not finish: 0 findings, and no summary; at least 100 of 200 names gone through\n"
              "seen by all that reached them: 1 finding\n"
              "seen by all 2 that reached it: unreadable block 2 (1): EIO: file 150\n"
              "seen by 1 of 3: node01: intermittent read error, blocks 0-3 (4): EIO: file 2\n"
              "sweepreport: 3 clients, 2 findings (1 seen by all that reached them, 1 by some): the clients "
              "disagree; 1 client did not finish\n");
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.status, DISAGREE);

    kit::result json = kit::run_kit("sweepreport", {"--json", logs[0], logs[1], logs[2]});
    EXPECT_NE(
        json.out.find(
            "{\"kind\":\"finding\",\"index\":150,\"seen\":2,\"of\":2,\"clients\":[\"node01\",\"node02\"],"
            "\"not_reached\":[\"node03\"],"),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"client\":\"node03\",\"log\":\"" + logs[2] +
                            "\",\"finished\":false,\"findings\":0,"
                            "\"reached\":100,"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(json.status, DISAGREE);

    // node04 is expected too, and its engine wrote nothing.
    kit::write_file(dir / "nodes", "node01\nnode02\nnode03\nnode04\n");
    kit::result html = kit::run_kit(
        "sweepreport", {"--clients", dir / "nodes", "--html", dir / "page.html", logs[0], logs[1], logs[2]});
    EXPECT_NE(html.out.find("node04: expected, and in no log\n"), std::string::npos) << html.out;
    EXPECT_TRUE(
        html.out.ends_with("the clients disagree; 1 client did not finish; 1 client expected and in no "
                           "log\n"))
        << html.out;
    EXPECT_EQ(html.status, DISAGREE);
    const std::string page = kit::read_file(dir / "page.html");
    EXPECT_EQ(cells_of(page, "cell"),
              (std::set<std::string>{"150/2/unreadable", "2/0/intermittent some", "2/1/intermittent some",
                                     "2/2/intermittent some", "2/3/intermittent some"}));
    EXPECT_EQ(cells_of(page, "share"), (std::set<std::string>{"2/0/", "2/1/", "2/2/", "2/3/"}));
    // As far as node03 got, and whom "every client" means.
    EXPECT_NE(page.find("<td><strong>no</strong></td><td>at least 100</td>"), std::string::npos);
    EXPECT_NE(
        page.find(
            "<tr><td>node04</td><td><strong>in no log</strong></td><td><strong>no</strong></td><td></td>"),
        std::string::npos);
    EXPECT_NE(page.find("Solid cells were seen alike by every client that reached them;"), std::string::npos);
    EXPECT_NE(page.find("<h2>Seen by every client that reached them</h2>"), std::string::npos);
}

} // namespace
