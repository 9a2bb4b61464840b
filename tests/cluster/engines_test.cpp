// The README's cluster blocks ("Running at scale"), run as they are through
// the real engines — GNU parallel and pdsh over ssh, Slurm's srun — on three
// nodes of this machine, each writing through a client mount of its own of a
// GlusterFS volume (on a directory of its own where GlusterFS is missing).
// Each block is taken from the README at run time; only the host list and
// the shared path are put in for the ones here. One block of one file is
// damaged besides, as the README's rehearsal does, and the logs each engine
// gathers must merge, by the README's own commands, to the lines the
// rehearsal shows.
#include "engines_fixture.hpp"
#include "gluster.hpp"
#include "kit.hpp"
#include "markdown.hpp"
#include "system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> NODES = {"node01", "node02", "node03"};
// The steps of the cycle that every engine's block must have.
const std::vector<std::string> CYCLE = {"sweepfill", "sweepdamage", "sweepdrop", "sweepverify", "sweepaudit"};

using kit::replace_all;
using kit::split_lines;

bool contains(const std::string& s, const std::string& part)
{
    return s.find(part) != std::string::npos;
}

std::string join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// The blocks fenced as ```kind in the README's "Running at scale" section.
std::vector<std::string> scale_blocks(const std::string& kind)
{
    return kit::fenced_blocks(kit::readme_section("Running at scale"), kind);
}

// The commands of a block of shell: its lines, those ending in a backslash
// joined to the next, without blank and comment lines.
std::vector<std::string> commands_of(const std::string& block)
{
    std::vector<std::string> commands;
    std::string command;
    for (const auto& line : split_lines(block)) {
        command += line;
        if (!command.empty() && command.back() == '\\') {
            command += "\n";
            continue;
        }
        std::size_t first = command.find_first_not_of(" \t");
        if (first != std::string::npos && command[first] != '#')
            commands.push_back(command);
        command.clear();
    }
    return commands;
}

// The block of the engine whose first command names it.
std::string engine_block(const std::string& engine)
{
    for (const auto& block : scale_blocks("sh"))
        if (contains(block.substr(0, block.find('\n')), engine + " "))
            return block;
    return {};
}

// The name of the shell function a block's first command defines, "P" for
// "P() { parallel ...; }".
std::string function_of(const std::string& block)
{
    return block.substr(0, block.find("()"));
}

// What the rehearsal shows: the extra damage it makes with corrupt, and
// each command that merges or filters verify.log or audit.log with the
// lines it prints.
struct shown_command {
    std::string command;
    std::string output;
};

struct rehearsal {
    std::string host; // whose set corrupt damages
    std::string file; // which file of it, "f17"
    std::string block;
    std::vector<shown_command> merge;
};

rehearsal read_rehearsal()
{
    rehearsal r;
    std::vector<std::string> transcripts = scale_blocks("console");
    if (transcripts.empty())
        return r;
    const std::regex corrupt(R"(\$ corrupt shared/([^/ ]+)/([^/ ]+) ([0-9]+))");
    shown_command* last = nullptr;
    for (const auto& line : split_lines(transcripts.front())) {
        std::smatch m;
        if (std::regex_match(line, m, corrupt)) {
            r.host = m[1];
            r.file = m[2];
            r.block = m[3];
        }
        if (line.starts_with("$ ")) {
            std::string command = line.substr(2);
            last = nullptr;
            bool reads_log = contains(command, "verify.log") || contains(command, "audit.log");
            if (reads_log && !contains(command, ">verify.log") && !contains(command, ">audit.log")) {
                r.merge.push_back({command, ""});
                last = &r.merge.back();
            }
        } else if (last != nullptr) {
            last->output += line + "\n";
        }
    }
    return r;
}

// How one engine is given the nodes here, and how it names them.
struct engine {
    std::string name;       // the command that starts its block
    std::string package;    // the Debian package that has it
    std::string hosts;      // the README's host list, replaced by ...
    std::string hosts_here; // ... the one for the nodes here
    bool slurm;             // tags by task number, runs on slurmd daemons
    std::string separator;  // what it puts between the tag and the line
    // Its status is the number of nodes whose command failed, not the
    // largest of their statuses.
    bool counts_failures;
    // What it says on standard error of a node whose command failed, before
    // the status: "" for an engine that says nothing.
    std::string failure_report;
};

void PrintTo(const engine& e, std::ostream* os)
{
    *os << e.name;
}

const std::vector<engine> ENGINES = {
    {"parallel", "parallel", "nodes.txt", "nodes.txt", false, "\t", true, ""},
    {"pdsh", "pdsh", "node[01-16]", "node[01-03]", false, ": ", false, "ssh exited with exit code "},
    {"srun", "slurm-client", "-N 16", "-N 3", true, ": ", false, "Exited with exit code "},
};

// The engine's status for a command that exits with status on every node.
std::string status_on_all(const engine& e, int status)
{
    return std::to_string(e.counts_failures ? static_cast<int>(NODES.size()) : status);
}

// The tag an engine puts before node i's lines.
std::string tag(const engine& e, std::size_t i)
{
    return (e.slurm ? std::to_string(i) : NODES[i]) + e.separator;
}

// The name of node i's set as the node gives it to the programs.
std::string set_name(const engine& e, const node_set& nodes, std::size_t i)
{
    return nodes.shared() + "/sweep/" + (e.slurm ? std::to_string(i) : NODES[i]);
}

// A line the rehearsal shows for its client node i, as this engine gives
// it: tagged by the engine, the set named by its path on the node.
std::string as_engine_gives(std::string shown, const engine& e, const node_set& nodes)
{
    for (std::size_t i = 0; i < NODES.size(); ++i) {
        shown = replace_all(shown, NODES[i] + ": ", tag(e, i));
        shown = replace_all(shown, "shared/" + NODES[i] + "/", set_name(e, nodes, i) + "/");
    }
    return shown;
}

// The blocks of each file of the set that a block of commands makes.
std::string fill_blocks(const std::string& commands)
{
    static const std::regex fill(R"(sweepfill [^ ]+ ([0-9]+))");
    std::smatch m;
    return std::regex_search(commands, m, fill) ? m[1].str() : "";
}

// What sweepreport, which names each client by its tag, says of the
// rehearsal's clients when this engine tagged their lines; the engine's
// files are of its block's length, not the rehearsal's.
std::string as_report_gives(std::string shown, const engine& e, const std::string& blocks,
                            const std::string& engine_blocks)
{
    for (std::size_t i = 0; i < NODES.size(); ++i)
        shown = replace_all(shown, NODES[i], e.slurm ? std::to_string(i) : NODES[i]);
    return replace_all(shown, ", " + blocks + "000 blocks,", ", " + engine_blocks + "000 blocks,");
}

// Where node i's set is, in its own view of the shared file system.
std::string set_dir(const engine& e, const node_set& nodes, std::size_t i)
{
    return nodes.dir_of(i) + "/sweep/" + (e.slurm ? std::to_string(i) : NODES[i]);
}

// A command that fails, naming the count, if any page of any node's set
// is still in the page cache.
std::string no_page_cached(const engine& e, const node_set& nodes)
{
    std::string command = "fincore --noheadings --output PAGES";
    for (std::size_t i = 0; i < NODES.size(); ++i)
        command.append(" ").append(set_dir(e, nodes, i)).append("/f*");
    return command +
           " | awk '{ n += $1 } END { if (n) print n \" pages of the sets still cached\" >\"/dev/stderr\"; "
           "exit n != 0 }'";
}

// A script of the commands that keeps each one's standard error apart and
// writes its exit status and the milliseconds it took, in order, on
// descriptor 3.
std::string script_of(const std::vector<std::string>& commands, const std::string& err)
{
    std::string script;
    for (std::size_t n = 0; n < commands.size(); ++n)
        script += "t=$(date +%s%N)\n{\n" + commands[n] + "\n} 2>" + err + std::to_string(n) +
                  "\ns=$?; echo \"$s $((($(date +%s%N) - t) / 1000000))\" >&3\n";
    return script;
}

struct script_run {
    kit::result result;
    std::vector<std::string> statuses; // one per command run
    std::vector<std::string> millis;   // how long each took
    std::vector<std::string> errs;     // the standard error of each
};

script_run run_script(const std::string& dir, const std::string& name,
                      const std::vector<std::string>& commands, const std::vector<std::string>& environment,
                      const std::string& cwd, int seconds = 300)
{
    std::string script = dir + "/" + name + ".sh";
    std::string statuses = dir + "/" + name + ".status";
    std::string err = dir + "/" + name + ".err";
    kit::write_file(script, "exec 3>" + statuses + "\n" + script_of(commands, err));
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    // Nothing here may wait for ever: a run that hangs fails.
    argv.insert(argv.end(), {"/usr/bin/timeout", std::to_string(seconds), "/bin/sh", script});
    kit::run_options in_cwd;
    in_cwd.cwd = cwd;
    script_run r;
    r.result = kit::run(argv, in_cwd);
    for (const auto& line : split_lines(kit::read_file(statuses))) {
        r.statuses.push_back(line.substr(0, line.find(' ')));
        r.millis.push_back(line.substr(line.find(' ') + 1));
        r.errs.push_back(kit::read_file(err + std::to_string(r.errs.size())));
    }
    return r;
}

// Standard error without the notes an engine writes when all went well:
// srun's that it waited for its nodes (still finishing the step before).
std::string without_notes(const std::string& err)
{
    static const std::regex note(
        R"(srun: job [0-9]+ (queued and waiting for resources|has been allocated resources))");
    std::string kept;
    for (const auto& line : split_lines(err))
        if (!std::regex_match(line, note))
            kept += line + "\n";
    return kept;
}

// The engine told, on standard error, of every node whose command exited
// with status.
void expect_failure_reports(const std::string& err, const engine& e, int status)
{
    if (e.failure_report.empty())
        return;
    std::vector<std::string> lines = split_lines(err);
    for (std::size_t i = 0; i < NODES.size(); ++i)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return contains(line, NODES[i] + ": ") &&
                                           contains(line, e.failure_report + std::to_string(status));
                                }))
            << "no report of " << NODES[i] << "'s status " << status << " in:\n"
            << err;
}

// Prints how long the part of a test since the last mark took, for the
// reader of its log; no result depends on it.
class stopwatch {
  public:
    void mark(const std::string& what)
    {
        auto now = std::chrono::steady_clock::now();
        std::cout << what << ": " << std::chrono::duration<double>(now - last_).count() << " s\n";
        last_ = now;
    }

  private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class Engines : public testing::TestWithParam<engine> {};

TEST_P(Engines, RunTheReadmeCycle)
{
    const engine& e = GetParam();
    if (std::string why = kit::missing_root(); !why.empty())
        GTEST_SKIP() << why << ": the nodes get hostnames and mounts of their own";

    ASSERT_EQ(::access(("/usr/bin/" + e.name).c_str(), X_OK), 0)
        << "no /usr/bin/" << e.name << " (tools/deps --test installs " << e.package << ")";
    std::string block = engine_block(e.name);
    ASSERT_FALSE(block.empty()) << "README.md, Running at scale, has no block run by " << e.name;
    ASSERT_TRUE(contains(block, "/mnt/shared/")) << block;
    ASSERT_TRUE(contains(block, e.hosts)) << block;
    rehearsal shown = read_rehearsal();
    ASSERT_FALSE(shown.host.empty()) << "the rehearsal in README.md damages no extra block with corrupt";
    ASSERT_FALSE(shown.merge.empty()) << "the rehearsal in README.md shows no merge of verify.log";
    auto extra = std::find(NODES.begin(), NODES.end(), shown.host);
    ASSERT_NE(extra, NODES.end()) << shown.host;

    // Each node writes through a client mount of its own of one GlusterFS
    // volume, as the clients of a cluster's shared file system would.
    stopwatch time;
    kit::temp_dir dir;
    std::optional<gluster_volume> volume;
    std::vector<std::string> mounts;
    if (std::string why = gluster_volume::unavailable(); why.empty()) {
        volume.emplace(
            gluster_volume::config{gluster_volume::layout::distribute, static_cast<int>(NODES.size())});
        for (int k = 1; k <= volume->clients(); ++k)
            mounts.push_back(volume->client(k));
    } else {
        std::cout << "no GlusterFS (" << why << "): each node writes on a local directory\n";
    }
    node_set nodes(dir.path(), NODES, mounts);
    time.mark(volume ? "GlusterFS volume up" : "nodes made");
    std::optional<slurm_cluster> slurm;
    std::vector<std::string> env = nodes.environment();
    if (e.slurm) {
        slurm.emplace(dir / "slurm", nodes);
        env.push_back(slurm->conf_variable());
        time.mark("Slurm up");
    }
    std::string work = dir / "work";
    fs::create_directory(work);
    // More nodes than the partition has: srun gives up after the time the
    // README gives it, where it would otherwise wait in the queue for ever.
    // It waits while the cycle runs.
    script_run too_many;
    std::optional<std::jthread> asking;
    if (e.slurm) {
        std::vector<std::string> definition{commands_of(block).front(), function_of(block) + " true"};
        asking.emplace(
            [&, definition] { too_many = run_script(dir.path(), "too_many", definition, env, work, 120); });
    }
    kit::write_file(work + "/nodes.txt", join(NODES));

    // The block as the README has it, for the nodes here, with the extra
    // damage after the damage it makes itself.
    std::string here = replace_all(replace_all(block, "/mnt/shared", nodes.shared()), e.hosts, e.hosts_here);
    std::vector<std::string> commands;
    for (const auto& step : CYCLE)
        EXPECT_TRUE(contains(here, step + " ")) << "the block has no " << step << " step:\n" << block;
    for (const auto& command : commands_of(here)) {
        // What is verified must come from the device, not the cache.
        if (contains(command, "sweepverify "))
            commands.push_back(no_page_cached(e, nodes));
        commands.push_back(command);
        if (contains(command, "sweepdamage "))
            commands.push_back("corrupt " + set_dir(e, nodes, extra - NODES.begin()) + "/" + shown.file +
                               " " + shown.block);
    }

    script_run cycle = run_script(dir.path(), "cycle", commands, env, work);
    time.mark("the cycle");
    for (std::size_t n = 0; n < cycle.millis.size(); ++n)
        std::cout << "  " << cycle.millis[n] << " ms: " << commands[n].substr(0, 72) << "\n";
    EXPECT_EQ(cycle.result.out, "");
    EXPECT_EQ(cycle.result.err, "");
    EXPECT_EQ(cycle.result.status, 0);
    ASSERT_EQ(cycle.statuses.size(), commands.size()) << cycle.result.err;
    for (std::size_t n = 0; n < commands.size(); ++n) {
        SCOPED_TRACE(commands[n]);
        if (contains(commands[n], "sweepaudit ")) {
            // sweepaudit finds the damage on every node, and says so by
            // its status.
            EXPECT_EQ(cycle.statuses[n], status_on_all(e, 5));
            EXPECT_EQ(split_lines(without_notes(cycle.errs[n])).size(),
                      e.failure_report.empty() ? 0 : NODES.size())
                << cycle.errs[n];
            expect_failure_reports(cycle.errs[n], e, 5);
        } else {
            EXPECT_EQ(cycle.statuses[n], "0");
            EXPECT_EQ(without_notes(cycle.errs[n]), "");
        }
    }

    // Every node made its own set, through its own view of the shared file
    // system.
    for (std::size_t i = 0; i < NODES.size(); ++i)
        EXPECT_TRUE(fs::exists(set_dir(e, nodes, i) + "/f999")) << NODES[i];

    // The README's merge of the log, as the rehearsal shows it, with each
    // node tagged as this engine tags it.
    for (const auto& m : shown.merge) {
        SCOPED_TRACE(m.command);
        std::string expected =
            contains(m.command, "sweepreport ")
                ? as_report_gives(m.output, e, fill_blocks(scale_blocks("console").front()), fill_blocks(block))
                : as_engine_gives(m.output, e, nodes);
        kit::run_options in_work;
        in_work.cwd = work;
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {"LC_ALL=C", "/bin/sh", "-c", m.command});
        kit::result r = kit::run(argv, in_work);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }

    time.mark("the merge");

    // A step that fails on every node fails through the engine: a second
    // fill finds the files there.
    auto fill = std::find_if(commands.begin(), commands.end(),
                             [](const std::string& c) { return contains(c, "sweepfill "); });
    ASSERT_NE(fill, commands.end());
    std::vector<std::string> again{commands.begin(), std::next(fill)};
    script_run refill = run_script(dir.path(), "refill", again, env, work);
    ASSERT_EQ(refill.statuses.size(), again.size()) << refill.result.err;
    EXPECT_EQ(refill.statuses.back(), status_on_all(e, 2));
    EXPECT_TRUE(contains(refill.errs.back(), "sweepfill: ")) << refill.errs.back();
    EXPECT_TRUE(contains(refill.errs.back(), ": create: File exists")) << refill.errs.back();
    expect_failure_reports(refill.errs.back(), e, 2);
    time.mark("the second fill");

    if (e.slurm) {
        asking.reset();
        time.mark("the request for too many nodes");
        ASSERT_EQ(too_many.statuses.size(), 2u) << "srun did not give up";
        EXPECT_EQ(too_many.statuses[1], "1");
        EXPECT_TRUE(contains(too_many.errs[1], "Unable to allocate resources")) << too_many.errs[1];

        std::vector<pid_t> daemons = slurm->pids();
        std::string conf = slurm->conf_variable();
        slurm.reset();
        for (pid_t pid : daemons)
            EXPECT_FALSE(kit::process_exists(pid)) << "daemon " << pid << " left running";
        // Nor any process of the cluster's: a slurmstepd, a task.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string environ;
            try {
                environ = kit::read_file(entry.path() / "environ");
            } catch (const std::exception&) {
                continue;
            }
            EXPECT_FALSE(contains(environ, conf + std::string(1, '\0')))
                << "process " << pid << " left running";
        }
    }
    volume.reset();
    time.mark("teardown");
}

std::string engine_name(const testing::TestParamInfo<engine>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cluster, Engines, testing::ValuesIn(ENGINES), engine_name);

// parallel reaches only as many hosts at a time as the machine has
// processors unless told -j0; the README's reaches every one at once: here
// one more than the processors, each waiting until all have arrived.
TEST(ClusterParallel, ReachesEveryHostAtOnce)
{
    if (std::string why = kit::missing_root(); !why.empty())
        GTEST_SKIP() << why << ": the nodes get hostnames and mounts of their own";
    std::string block = engine_block("parallel");
    ASSERT_FALSE(block.empty());
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<std::string> names;
    for (long i = 1; i <= processors + 1; ++i)
        names.push_back("host" + std::to_string(i));

    kit::temp_dir dir;
    node_set nodes(dir.path(), names);
    std::string arrived = dir / "arrived";
    fs::create_directory(arrived);
    std::string work = dir / "work";
    fs::create_directory(work);
    kit::write_file(work + "/nodes.txt", join(names));
    std::string all = std::to_string(names.size());
    std::string meet = function_of(block) + " 'touch " + arrived + "/$(hostname); i=0; while [ $(ls " +
                       arrived + " | wc -l) -lt " + all +
                       " ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; ls " + arrived + " | wc -l'";
    script_run r =
        run_script(dir.path(), "meet", {commands_of(block).front(), meet}, nodes.environment(), work);
    ASSERT_EQ(r.statuses.size(), 2u) << r.result.err;
    EXPECT_EQ(r.statuses[1], "0");
    EXPECT_EQ(r.errs[1], "");
    std::vector<std::string> lines = split_lines(r.result.out);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (const auto& name : names)
        expected.push_back(name + "\t" + all);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

} // namespace
