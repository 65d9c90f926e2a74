// Batch testing through the engine stand-in and the simulated internet: how nodes are cut into
// engine processes, how refused outbounds and engines that do not start are dealt with, and
// what the progress callback sees. A small wrapper around the stand-in records the size of
// every document it is given and can bend the stand-in's answers for one test.
#include "probing/batch.h"
#include "names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "engine/runtime.h"
#include "scan_options.h"
#include "scoped_env.h"
#include "sim_internet.h"
#include "temp_home.h"

namespace larkway::probing {
namespace {

using test::names;

namespace fs = std::filesystem;
using test::NodeBehaviour;
using test::SimNodeSpec;

const std::string STANDIN = LARKWAY_STANDIN_PATH;

TestOptions quick() {
    return test::quick_scan_options(3.0);
}

// What a wrapped engine does besides recording document sizes.
enum class Bend {
    none,
    unnamed_refusals,  // `check` complaints lose their outbound index
    // `run` of more than two nodes never opens its ports: the engine gives up during its
    // start-up, as one that cannot cope with its document does. The wait for it ends when it
    // does, not at a deadline that the engines meant to start must beat on a busy machine.
    failing_large_runs,
    slow_every_run,  // no `run` opens its ports in time
    // the first three `run`s find a port taken, as when another program binds one between
    // the choice of free ports and the engine's start
    port_taken_thrice,
};

class Batches : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = home_.path() / "tmp";
        fs::create_directories(tmp_);
        // The engine documents are written here, so the test can see that none is left.
        tmpdir_ = std::make_unique<test::ScopedEnv>("TMPDIR", tmp_.string());
        log_env_ = std::make_unique<test::ScopedEnv>("FAKE_SINGBOX_LOG", log_file().string());
    }
    void TearDown() override {
        // Engine documents are deleted when their batch ends.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().extension() == ".json") left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
    }

    fs::path log_file() const { return home_.path() / "engine.log"; }
    fs::path sizes_file() const { return home_.path() / "sizes"; }

    // The stand-in behind a shell wrapper that appends "{command} {nodes}" per start.
    fs::path engine(Bend bend = Bend::none) {
        fs::path script = home_.path() / "engine.sh";
        std::ostringstream s;
        s << "#!/bin/sh\n"
          << "n=$(grep -o '\"listen_port\"' \"$3\" | wc -l)\n"
          // A start's line names its pid (exec keeps it) and the engines this run started
          // before it that still run.
          << "live=\n"
          << "if [ \"$1\" = run ] && [ -f '" << sizes_file().string() << "' ]; then\n"
          << "  for p in $(awk '$1 == \"run\" { print $3 }' '" << sizes_file().string()
          << "'); do kill -0 \"$p\" 2>/dev/null && live=\"$live $p\"; done\n"
          << "fi\n"
          << "echo \"$1 $n $$$live\" >> '" << sizes_file().string() << "'\n";
        if (bend == Bend::unnamed_refusals)
            s << "if [ \"$1\" = check ]; then\n"
              << "  err=$('" << STANDIN << "' \"$@\" 2>&1 >/dev/null) && exit 0\n"
              << "  printf '%s\\n' \"$err\" | sed 's/outbounds\\{0,1\\}\\[[0-9]*]/outbound/g' >&2\n"
              << "  exit 1\n"
              << "fi\n";
        if (bend == Bend::failing_large_runs)
            s << "if [ \"$1\" = run ] && [ \"$n\" -gt 2 ]; then sleep 0.2; exit 1; fi\n";
        if (bend == Bend::port_taken_thrice)
            s << "if [ \"$1\" = run ] && [ \"$(grep -c '^run' '" << sizes_file().string()
              << "')\" -le 3 ]; then\n"
              << "  echo 'FATAL[0000] start service: start inbound/mixed[in-0]: listen tcp "
                 "127.0.0.1:40000: bind: address already in use' >&2\n"
              << "  exit 1\n"
              << "fi\n";
        if (bend == Bend::slow_every_run)
            s << "if [ \"$1\" = run ]; then export FAKE_SINGBOX_STARTUP_DELAY=600; fi\n";
        s << "exec '" << STANDIN << "' \"$@\"\n";
        std::ofstream(script) << s.str();
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

    // Node counts of the documents given to `command` ("check" or "run"), in start order.
    std::vector<int> sizes(const std::string& command) const {
        std::vector<int> out;
        for (const Start& start : starts())
            if (start.command == command) out.push_back(start.nodes);
        return out;
    }

    struct Start {
        std::string command;
        int nodes = 0, pid = 0;
        std::vector<int> running;  // engines of this run that still ran as it started
    };
    std::vector<Start> starts() const {
        std::vector<Start> out;
        std::ifstream in(sizes_file());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            Start s;
            if (!(words >> s.command >> s.nodes >> s.pid)) continue;
            for (int pid; words >> pid;) s.running.push_back(pid);
            out.push_back(s);
        }
        return out;
    }

    // Engine starts as the stand-in itself logged them.
    int logged(const std::string& prefix) const { return events("] command: " + prefix); }

    // Lines of the stand-in's event log holding `text`.
    int events(const std::string& text) const {
        std::ifstream in(log_file());
        std::string line;
        int count = 0;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos) ++count;
        return count;
    }

    // Nodes in a fresh simulated internet: alive where `alive(i)`, dead elsewhere.
    std::vector<Node> start_nodes(size_t n, const std::function<bool(size_t)>& alive) {
        std::vector<SimNodeSpec> specs(n);
        for (size_t i = 0; i < n; ++i)
            specs[i].behaviour = alive(i) ? NodeBehaviour::alive : NodeBehaviour::dead;
        net_ = std::make_unique<test::SimInternet>(test::SimInternetOptions{.nodes = specs});
        return net_->records();
    }

    test::TempHome home_;
    fs::path tmp_;
    std::unique_ptr<test::ScopedEnv> tmpdir_, log_env_;
    std::unique_ptr<test::SimInternet> net_;
};

// A vless outbound whose flow the engine does not know: refused while the outbounds are set up.
Node refused_by_engine(Node node) {
    node.protocol = "vless";
    node.outbound["type"] = "vless";
    node.outbound["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b30811";
    node.outbound["flow"] = "xtls-rprx-direct";
    return node;
}

// Collects what the progress callback sees, and whether two calls ever overlapped.
struct Progress {
    std::mutex mutex;
    std::vector<std::string> seen;
    int inside = 0;
    bool overlapped = false;
    ProgressCb callback() {
        return [this](const Result& r) {
            {
                std::lock_guard lock(mutex);
                if (++inside > 1) overlapped = true;
                seen.push_back(r.name);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            --inside;
        };
    }
};

TEST_F(Batches, EmptyListStartsNoEngine) {
    Progress progress;
    EXPECT_TRUE(test_all(engine(), {}, quick(), progress.callback()).empty());
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_TRUE(sizes("check").empty());
    EXPECT_TRUE(sizes("run").empty());
    EXPECT_EQ(logged(""), 0);
}

TEST_F(Batches, CutsTheListIntoBatchesAndReportsEveryResultOnce) {
    auto nodes = start_nodes(130, [](size_t i) { return i % 10 == 3; });
    Progress progress;
    auto results = test_all(engine(), nodes, quick(), progress.callback());

    ASSERT_EQ(results.size(), 130u);
    EXPECT_EQ(names(results), names(nodes));
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].key, nodes[i].key());
        if (i % 10 == 3) {
            EXPECT_TRUE(results[i].alive) << i << " " << results[i].error;
            EXPECT_EQ(results[i].error, "");
        } else {
            EXPECT_FALSE(results[i].alive) << i;
            EXPECT_NE(results[i].error, "");
            EXPECT_NE(results[i].error, BAD_CONFIG);
        }
    }
    // Every batch passes the check whole: 64, 64 and the remaining 2 (checked at once).
    auto checks = sizes("check");
    std::sort(checks.begin(), checks.end());
    EXPECT_EQ(checks, (std::vector<int>{2, 64, 64}));
    // One engine each. Nothing reserves a port between its choice and the engine's bind, so a
    // client socket of the running batch can take one meanwhile; that engine then fails to
    // start and is started again whole on fresh ports: one more engine for each lost start,
    // and every engine that started carried its nodes.
    const int lost = events("] run failed");
    auto runs = sizes("run");
    EXPECT_EQ(runs.size(), 3u + static_cast<size_t>(lost));
    EXPECT_EQ(logged("run "), static_cast<int>(runs.size()));
    EXPECT_EQ(events("] run listening"), static_cast<int>(runs.size()) - lost);
    std::sort(runs.begin(), runs.end());
    if (lost == 0) {
        EXPECT_EQ(runs, (std::vector<int>{2, 64, 64}));
    }

    EXPECT_FALSE(progress.overlapped);
    auto seen = progress.seen;
    auto all = names(nodes);
    std::sort(seen.begin(), seen.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(seen, all);
}

TEST_F(Batches, RefusedOutboundComesFirstAndTheRestShareOneEngine) {
    auto nodes = start_nodes(64, [](size_t i) { return i % 8 == 0; });
    nodes[17] = refused_by_engine(nodes[17]);
    Progress progress;
    auto results = test_all(engine(), nodes, quick(), progress.callback());

    ASSERT_EQ(results.size(), 64u);
    EXPECT_EQ(results[0].name, nodes[17].name);
    EXPECT_EQ(results[0].error, BAD_CONFIG);
    EXPECT_EQ(results[0].failure, Failure::refused_config);
    EXPECT_FALSE(results[0].alive);
    std::vector<Node> rest = nodes;
    rest.erase(rest.begin() + 17);
    std::vector<Result> tested(results.begin() + 1, results.end());
    EXPECT_EQ(names(tested), names(rest));
    for (const auto& r : tested) EXPECT_NE(r.error, BAD_CONFIG) << r.name;
    EXPECT_EQ(std::count_if(tested.begin(), tested.end(), [](const Result& r) { return r.alive; }),
              8);

    EXPECT_EQ(sizes("check"), (std::vector<int>{64, 63}));
    // The 63 share one engine, started again whole when a start lost a port (see above).
    const int lost = events("] run failed");
    auto runs = sizes("run");
    EXPECT_EQ(runs, std::vector<int>(1u + static_cast<size_t>(lost), 63));
    ASSERT_FALSE(progress.seen.empty());
    EXPECT_EQ(progress.seen.front(), nodes[17].name);
    EXPECT_EQ(progress.seen.size(), 64u);
}

TEST_F(Batches, RefusalNamingNoOutboundIsBisectedToTheCulprit) {
    auto nodes = start_nodes(8, [](size_t i) { return i != 5; });
    nodes[5] = refused_by_engine(nodes[5]);
    auto [accepted, refused] = detail::drop_invalid(engine(Bend::unnamed_refusals), nodes);
    ASSERT_EQ(names(refused), std::vector<std::string>{nodes[5].name});
    std::vector<Node> rest = nodes;
    rest.erase(rest.begin() + 5);
    EXPECT_EQ(names(accepted), names(rest));
    // 8 → 4 + 4; the second 4 → 2 + 2; the first 2 → 1 + 1. Each refusal naming no node is
    // followed by a check of the smallest document (no nodes), which the engine accepts: the
    // document is at fault, not the engine.
    EXPECT_EQ(sizes("check"), (std::vector<int>{8, 0, 4, 4, 0, 2, 0, 1, 1, 0, 2}));
}

// An engine that cannot run here (a missing system library, an antivirus block) refuses every
// document alike, naming no node: the run fails as the engine's, and no node gets a result.
TEST_F(Batches, AnEngineThatCannotRunFailsTheRunAndMarksNoNode) {
    auto nodes = start_nodes(6, [](size_t) { return true; });
    test::ScopedEnv broken("FAKE_SINGBOX_BROKEN", "1");
    Progress progress;
    TestOptions options = quick();
    options.batch_size = 2;
    try {
        test_all(engine(), nodes, options, progress.callback());
        ADD_FAILURE() << "no error";
    } catch (const EngineBroken& e) {
        EXPECT_EQ(std::string(e.what()),
                  "движок не запускается: fatal error: bcryptprimitives.dll not found");
    }
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_TRUE(sizes("run").empty());
}

TEST_F(Batches, BisectedBatchTestsEveryOtherNode) {
    auto nodes = start_nodes(6, [](size_t) { return true; });
    nodes[2] = refused_by_engine(nodes[2]);
    auto results = test_all(engine(Bend::unnamed_refusals), nodes, quick());
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0].name, nodes[2].name);
    EXPECT_EQ(results[0].error, BAD_CONFIG);
    for (size_t i = 1; i < results.size(); ++i)
        EXPECT_TRUE(results[i].alive) << results[i].name << " " << results[i].error;
    EXPECT_EQ(sizes("run"), std::vector<int>{5});
}

TEST_F(Batches, EngineThatDoesNotStartInTimeIsTriedAsTwoHalves) {
    auto nodes = start_nodes(5, [](size_t) { return true; });
    // The small engines get the whole start-up time of quick(): however busy the machine, a
    // start they are meant to make is never judged too slow. (That a start-up that never ends
    // is cut off at its deadline is the next test's.)
    TestOptions options = quick();
    Progress progress;
    auto results = test_all(engine(Bend::failing_large_runs), nodes, options, progress.callback());

    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(names(results), names(nodes));
    for (const auto& r : results) EXPECT_TRUE(r.alive) << r.name << " " << r.error;
    // 5 nodes in one engine do not start; 2 start, 3 fail again and split 1 + 2.
    EXPECT_EQ(sizes("run"), (std::vector<int>{5, 2, 3, 1, 2}));
    EXPECT_EQ(progress.seen.size(), 5u);
}

// An engine whose check passes but whose every start fails, naming no node: tried once more,
// then the run fails as the engine's and no node is marked. A start that names its node still
// marks that node alone.
TEST_F(Batches, AStartThatFailsNamingNoNodeIsTheEnginesFailure) {
    auto nodes = start_nodes(4, [](size_t) { return true; });
    test::ScopedEnv refuse("FAKE_SINGBOX_REFUSE_START", "1");
    Progress progress;
    try {
        test_all(engine(), nodes, quick(), progress.callback());
        ADD_FAILURE() << "no error";
    } catch (const EngineBroken& e) {
        EXPECT_EQ(std::string(e.what()),
                  "движок не запускается: start service: refused by FAKE_SINGBOX_REFUSE_START");
    }
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_EQ(sizes("run"), (std::vector<int>{4, 4}));
}

// A port taken by another program at the engine's start is the machine's business, not the
// nodes' nor the engine's: the same engine is started again on fresh ports, and the scan goes
// on (it used to give up at the second loss, calling the engine broken).
TEST_F(Batches, APortTakenAtTheStartIsTriedAgainOnFreshPorts) {
    auto nodes = start_nodes(4, [](size_t i) { return i != 2; });
    Progress progress;
    auto results = test_all(engine(Bend::port_taken_thrice), nodes, quick(), progress.callback());
    ASSERT_EQ(results.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(results[i].alive, i != 2) << results[i].name << ": " << results[i].error;
    EXPECT_EQ(sizes("run"), (std::vector<int>{4, 4, 4, 4}));
}

TEST(EngineErrors, APortTakenIsKnownOnEverySystem) {
    const std::pair<const char*, bool> cases[] = {
        {"start service: start inbound/mixed[in-3]: listen tcp 127.0.0.1:40001: bind: address "
         "already in use",
         true},
        {"start service: start inbound/mixed[in-0]: listen tcp 127.0.0.1:40001: bind: Only one "
         "usage of each socket address (protocol/network address/port) is normally permitted.",
         true},
        {"listen tcp 127.0.0.1:5: bind: Address already in use", true},
        {"start service: start inbound/mixed[in-0]: listen tcp 127.0.0.1:80: bind: permission "
         "denied",
         false},
        {"start service: start outbound/vless[n3]: dial: refused", false},
    };
    for (const auto& [text, taken] : cases)
        EXPECT_EQ(engine::detail::port_taken(text), taken) << text;
}

TEST(EngineErrors, WhatNamesANode) {
    const std::pair<const char*, bool> cases[] = {
        {"start service: start outbound/vless[n3]: dial: refused", true},
        {"create service: initialize outbound[2]: unknown uTLS fingerprint", true},
        {"decode config: outbounds[0].server_port: bad", true},
        {"start service: start inbound/mixed[in0]: listen tcp 127.0.0.1:5: bind: address "
         "already in use",
         false},
        {"start service: refused", false},
        {"[n]: [nx] [n12", false},
    };
    for (const auto& [text, named] : cases)
        EXPECT_EQ(larkway::engine::detail::names_node(text), named) << text;
}

TEST_F(Batches, LoneNodeWhoseEngineNeverStartsIsBadConfig) {
    auto nodes = start_nodes(2, [](size_t) { return true; });
    TestOptions options = quick();
    options.startup_timeout = 0.3;
    Progress progress;
    auto results = test_all(engine(Bend::slow_every_run), nodes, options, progress.callback());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(names(results), names(nodes));
    for (const auto& r : results) {
        EXPECT_EQ(r.error, BAD_CONFIG);
        EXPECT_FALSE(r.alive);
    }
    EXPECT_EQ(sizes("run"), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(progress.seen, names(nodes));
}

// The hold keeps no engine: each batch's engine ends once its first phases are done, and the
// nodes that passed them are probed after the hold through a fresh engine that holds the
// survivors of several batches. A node cut during the hold is caught there all the same.
TEST_F(Batches, TheHoldHoldsNoEngineAndSurvivorsOfSeveralBatchesShareOne) {
    std::vector<SimNodeSpec> specs(7);
    specs[1].behaviour = NodeBehaviour::dying;
    specs[1].die_after_s = 2.0;
    specs[4].behaviour = NodeBehaviour::dead;
    net_ = std::make_unique<test::SimInternet>(test::SimInternetOptions{.nodes = specs});
    auto nodes = net_->records();
    TestOptions options = quick();
    options.batch_size = 2;
    options.hold_s = 3.5;
    Progress progress;
    auto results = test_all(engine(), nodes, options, progress.callback());

    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(names(results), names(nodes));
    for (size_t i : {0, 2, 3, 5, 6}) {
        EXPECT_TRUE(results[i].alive) << i << " " << results[i].error;
        EXPECT_TRUE(results[i].stable) << i << " " << results[i].error;
        ASSERT_TRUE(results[i].latency_ms.has_value()) << i;
    }
    EXPECT_FALSE(results[1].alive);
    EXPECT_EQ(results[1].error, "оборвался через 4с (похоже на DPI)");
    EXPECT_EQ(results[1].failure, Failure::dropped);
    EXPECT_EQ(results[1].country, specs[1].country);  // what the first phase found stays
    EXPECT_FALSE(results[4].alive);
    EXPECT_EQ(results[4].failure, Failure::unreachable);
    std::vector<std::string> seen = progress.seen, all = names(nodes);
    std::sort(seen.begin(), seen.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(seen, all);  // every node reported once

    // Four batch engines of 2, 2, 2 and 1, then the survivors' (the dead node is not one).
    std::vector<Start> runs;
    for (const Start& start : starts())
        if (start.command == "run") runs.push_back(start);
    ASSERT_GE(runs.size(), 5u);
    std::vector<int> first(4);
    for (size_t i = 0; i < 4; ++i) first[i] = runs[i].nodes;
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{1, 2, 2, 2}));
    int probed = 0;
    for (size_t i = 4; i < runs.size(); ++i) {
        probed += runs[i].nodes;
        for (size_t b = 0; b < 4; ++b)
            EXPECT_EQ(std::count(runs[i].running.begin(), runs[i].running.end(), runs[b].pid), 0)
                << "batch engine " << runs[b].pid << " was kept through the hold";
    }
    EXPECT_EQ(probed, 6);
    // The survivors of four batches went through fewer engines than there were batches (an
    // engine takes as many nodes as a batch).
    EXPECT_EQ(runs.size() - 4, 3u);
}

// A survival engine that does not start is split like a batch's; a survivor whose engine
// never starts is not called stable, and says why.
TEST_F(Batches, ASurvivalEngineThatDoesNotStartIsSplit) {
    auto nodes = start_nodes(4, [](size_t) { return true; });
    TestOptions options = quick();
    options.batch_size = 2;
    options.hold_s = 0.5;
    auto results = test_all(engine(Bend::failing_large_runs), nodes, options);
    ASSERT_EQ(results.size(), 4u);
    for (const auto& r : results) EXPECT_TRUE(r.stable) << r.name << " " << r.error;
    auto runs = sizes("run");
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ((std::vector<int>(runs.begin(), runs.begin() + 2)), (std::vector<int>{2, 2}));
    // Past the batches: groups of more than two fail and are halved until they start.
    int probed = 0;
    for (size_t i = 2; i < runs.size(); ++i)
        if (runs[i] <= 2) probed += runs[i];
    EXPECT_EQ(probed, 4);
}

TEST_F(Batches, RefusedNodesLeadTheirOwnBatch) {
    // Batches of 4: [0 1 2 3] [4 5 6 7] [8 9]; 5 and 9 are refused.
    auto nodes = start_nodes(10, [](size_t i) { return i % 2 == 0; });
    nodes[5] = refused_by_engine(nodes[5]);
    nodes[9] = refused_by_engine(nodes[9]);
    TestOptions options = quick();
    options.batch_size = 4;
    options.concurrency = 4;  // two engines at a time
    Progress progress;
    auto results = test_all(engine(), nodes, options, progress.callback());

    std::vector<std::string> expected;
    for (size_t i : {0, 1, 2, 3, 5, 4, 6, 7, 9, 8}) expected.push_back(nodes[i].name);
    EXPECT_EQ(names(results), expected);
    // Within its batch, a refused node is reported before any checked one.
    auto at = [&](size_t i) {
        return std::find(progress.seen.begin(), progress.seen.end(), nodes[i].name) -
               progress.seen.begin();
    };
    for (size_t i : {4, 6, 7}) EXPECT_LT(at(5), at(i));
    EXPECT_LT(at(9), at(8));
    EXPECT_EQ(progress.seen.size(), 10u);
    EXPECT_FALSE(progress.overlapped);
}

TEST_F(Batches, ImpossibleOptionsAndMissingEngineAreErrors) {
    auto nodes = start_nodes(1, [](size_t) { return true; });
    TestOptions bad = quick();
    bad.batch_size = 0;
    EXPECT_THROW(test_all(engine(), nodes, bad), ArgumentError);
    bad = quick();
    bad.concurrency = 0;
    EXPECT_THROW(test_all(engine(), nodes, bad), ArgumentError);
    // The run cannot go on without an engine; that is the caller's failure to report.
    EXPECT_ANY_THROW(test_all(home_.path() / "no-engine", nodes, quick()));
}

}  // namespace
}  // namespace larkway::probing
