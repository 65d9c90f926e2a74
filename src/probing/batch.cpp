#include "probing/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/concurrency.h"
#include "core/errors.h"
#include "engine/config.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"

namespace larkway::probing {

namespace {

using Clock = std::chrono::steady_clock;

// Starts of one engine that may lose a port to another program before the engine is the
// engine's own failure.
constexpr int PORT_TAKEN_ATTEMPTS = 5;
constexpr const char* CANCELLED = "проверка прервана: программа закрывается";
constexpr const char* SURVIVAL_ENGINE_FAILED =
    "движок не запустился для проверки после паузы — проверь узел позже";

// Calls the progress callback from many check threads, one call at a time.
class Reporter {
  public:
    explicit Reporter(const ProgressCb& progress) : progress_(progress) {}
    void operator()(const Result& r) {
        if (!progress_) return;
        std::lock_guard lock(mutex_);
        progress_(r);
    }

  private:
    const ProgressCb& progress_;
    std::mutex mutex_;
};

std::vector<int> placeholder_ports(size_t n) {
    std::vector<int> ports(n);
    for (size_t i = 0; i < n; ++i) ports[i] = static_cast<int>(i + 1);
    return ports;
}

// A node that passed its first phase and waits out the hold, away from any engine: its
// survival probe is made through a survival engine that holds survivors of several batches.
struct Survivor {
    size_t batch = 0, index = 0;  // where its result goes
    Node node;
    FirstPhase phase;
    Clock::time_point due;  // the end of its hold
};

// The checks of one run. Its workers are the check slots: a worker runs one node's first
// phase or its survival probe at a time, so that a slot is a node's, not a batch's.
class CheckRun {
  public:
    CheckRun(const TestOptions& options, Reporter& report)
        : options_(options),
          // Every check request opens a connection of its own through its node's port (the
          // checks ask for no reuse); the limit bounds the open ones.
          client_(2 * options.concurrency),
          report_(report),
          pool_(static_cast<size_t>(options.concurrency), "check", SMALL_STACK),
          // Stopped: the survival probes waiting for their time start now, and each of them
          // sees the stop.
          on_stop_(options.stop, [this] { pool_.run_scheduled_now(); }) {}

    // The first phases of the nodes behind the ports of a started engine, in node order, and
    // for each one the end of its hold when it goes on to the survival probe (else nothing).
    // Nodes final after their first phase are reported here.
    // `node_done` is called as each node's checks end.
    std::vector<std::pair<FirstPhase, std::optional<Clock::time_point>>> first_all(
        const std::vector<Node>& nodes, const std::vector<int>& ports,
        const std::function<void()>& node_done) {
        auto batch = std::make_shared<Batch>(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            std::string proxy = "http://127.0.0.1:" + std::to_string(ports[i]);
            pool_.post([this, batch, i, proxy, &node = nodes[i], &node_done] {
                first(*batch, i, proxy, node);
                node_done();
                batch->left.done();  // the batch may go as soon as it is counted
            });
        }
        batch->left.wait();
        return std::move(batch->out);
    }

    // The survival probes of `group` through the ports of a started engine, each once its
    // hold has passed; results written back into the group's phases and reported.
    void survive_all(std::vector<Survivor>& group, const std::vector<int>& ports,
                     const std::function<void()>& node_done) {
        // Each task holds the count, so the last one to finish never finds it gone.
        auto left = std::make_shared<Countdown>(group.size());
        for (size_t i = 0; i < group.size(); ++i) {
            std::string proxy = "http://127.0.0.1:" + std::to_string(ports[i]);
            pool_.post_at(group[i].due, [this, left, &survivor = group[i], proxy, &node_done] {
                second(survivor, proxy);
                node_done();
                left->done();
            });
        }
        left->wait();
    }

  private:
    struct Batch {
        explicit Batch(size_t n) : out(n), left(n) {}
        std::vector<std::pair<FirstPhase, std::optional<Clock::time_point>>> out;
        Countdown left;
    };

    void first(Batch& batch, size_t i, const std::string& proxy, const Node& node) {
        auto& [phase, due] = batch.out[i];
        if (options_.stop.stop_requested()) {
            phase = FirstPhase{failed(node, CANCELLED)};
        } else {
            try {
                phase = first_phase(client_, proxy, node, options_);
                // A negative hold is as meaningless as none.
                if (phase.result.alive && options_.hold_s > 0)
                    due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options_.hold_s));
            } catch (...) {
                phase = FirstPhase{failed(node, error_text(std::current_exception()))};
            }
        }
        if (!due) report_(phase.result);
    }

    void second(Survivor& survivor, const std::string& proxy) {
        FirstPhase& phase = survivor.phase;
        if (options_.stop.stop_requested()) {
            phase.result = failed(survivor.node, CANCELLED);
        } else {
            try {
                survival(client_, proxy, options_, phase);
            } catch (...) {
                phase.result = failed(survivor.node, error_text(std::current_exception()));
            }
        }
        report_(phase.result);
    }

    const TestOptions& options_;
    net::Client client_;
    Reporter& report_;
    WorkerPool pool_;
    std::stop_callback<std::function<void()>> on_stop_;
};

// What one engine of `nodes` is estimated to take under checks beyond the program's shared
// pages, in MB.
double engine_mb(size_t nodes) {
    return ENGINE_BASE_MB + ENGINE_NODE_MB * static_cast<double>(nodes);
}

// The nodes waiting out their hold, and the batches whose first phases are still to run or
// running: what an engine slot does next. Survivors whose hold is over go first, gathered
// with those due within a moment into one engine.
//
// Engines run as the memory budget allows: each work holds the estimate of its engine, and
// gives a node's share back as that node's checks end, so that an engine whose last slow
// nodes are still being checked holds little and others can start beside it.
class Schedule {
  public:
    Schedule(size_t batches, size_t batch_size, double budget_mb, std::stop_token stop)
        : batches_(batches),
          group_size_(batch_size),
          budget_mb_(budget_mb),
          batch_mb_(engine_mb(batch_size)),
          on_stop_(stop, [this] {
              std::lock_guard lock(mutex_);
              stopped_ = true;
              changed_.notify_all();
          }) {}

    struct Work {
        std::optional<size_t> batch;      // a batch's first phases
        std::vector<Survivor> survivors;  // or survival probes
        double mb = 0;                    // of the budget, still held
    };

    // A node's checks are over: its share of its engine goes back to the budget.
    void node_done(Work& work) {
        std::lock_guard lock(mutex_);
        give(work, ENGINE_NODE_MB);
    }
    // The work's engine has ended.
    void engine_done(Work& work) {
        std::lock_guard lock(mutex_);
        give(work, work.mb);
    }

    // The next work; empty when nothing is left (or the run stops or failed).
    Work next() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_ || failed_) return {};
            // Survivors whose time has come go first: they wait for the budget, not after
            // other batches.
            const bool due = !waiting_.empty() && waiting_.front().due - LEAD <= Clock::now();
            if (due && fits(engine_mb(std::min(group_size_, waiting_.size())))) {
                Work work{std::nullopt, take(), 0};
                work.mb = engine_mb(work.survivors.size());
                used_mb_ += work.mb;
                return work;
            }
            if (!due && next_batch_ < batches_ && fits(batch_mb_)) {
                ++running_;
                used_mb_ += batch_mb_;
                return Work{next_batch_++, {}, batch_mb_};
            }
            if (waiting_.empty() && running_ == 0 && next_batch_ >= batches_) return {};
            if (waiting_.empty() || due)
                changed_.wait(lock);
            else
                changed_.wait_until(lock, waiting_.front().due - LEAD);
        }
    }

    // A batch's first phases are over; its survivors wait for their probes.
    void finished(std::vector<Survivor> survivors) {
        std::lock_guard lock(mutex_);
        --running_;
        for (auto& s : survivors) waiting_.push_back(std::move(s));
        std::stable_sort(waiting_.begin(), waiting_.end(),
                         [](const Survivor& a, const Survivor& b) { return a.due < b.due; });
        changed_.notify_all();
    }

    // A failure that ends the run: no more work starts.
    void fail() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        changed_.notify_all();
    }

  private:
    // One engine always runs, whatever its estimate; the program's pages are there once for
    // all of them.
    bool fits(double mb) const {
        return used_mb_ <= 0 || ENGINE_PROGRAM_MB + used_mb_ + mb <= budget_mb_;
    }
    void give(Work& work, double mb) {
        mb = std::min(mb, work.mb);
        work.mb -= mb;
        used_mb_ -= mb;
        if (used_mb_ < 1e-9) used_mb_ = 0;
        changed_.notify_all();
    }

    // A survival engine starts this long before its first survivor is due, and takes the
    // survivors due within GATHER of that one (each probed at its own time): a little longer
    // for some holds, far fewer engines.
    static constexpr Clock::duration LEAD = std::chrono::milliseconds(500);
    static constexpr Clock::duration GATHER = std::chrono::seconds(2);

    std::vector<Survivor> take() {
        std::vector<Survivor> group;
        const auto until = waiting_.front().due + GATHER;
        auto it = waiting_.begin();
        while (it != waiting_.end() && group.size() < group_size_ && it->due <= until)
            group.push_back(std::move(*it++));
        waiting_.erase(waiting_.begin(), it);
        return group;
    }

    const size_t batches_, group_size_;
    const double budget_mb_, batch_mb_;
    double used_mb_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_batch_ = 0, running_ = 0;
    bool stopped_ = false, failed_ = false;
    std::vector<Survivor> waiting_;  // by due time
    std::stop_callback<std::function<void()>> on_stop_;
};

// Starts one engine for `nodes` and calls `use(nodes, ports)` while it runs; when it does not
// start, the nodes are tried again as two halves, one after the other, until a lone node is
// left over, which goes to `lone`.
template <typename Use, typename Lone>
void with_engine(const std::filesystem::path& exe, const std::vector<Node>& nodes,
                 const TestOptions& options, const Use& use, const Lone& lone, size_t first = 0,
                 int attempt = 1) {
    if (nodes.empty()) return;
    if (options.stop.stop_requested()) throw Cancelled(CANCELLED);
    std::vector<int> ports = engine::free_ports(static_cast<int>(nodes.size()));
    Json doc = engine::batch_test_config(nodes, ports);
    std::string said;
    {
        engine::ScopedEngine engine(exe, doc, ports.back(), options.startup_timeout, options.stop);
        said = engine.error();
        if (engine.started()) {
            // Stopped: the engine goes at once, and every request through it fails at once.
            std::stop_callback end_engine(
                options.stop, [pid = engine.pid()] { engine::process_guard::terminate(pid); });
            use(first, nodes, ports);
            if (options.stop.stop_requested()) throw Cancelled(CANCELLED);
            return;
        }
    }  // an engine that did not start is stopped before its halves start
    // An engine that died at its start naming none of the nodes failed by itself: halving
    // would only blame the nodes. A port taken meanwhile by another program (hundreds of
    // connections come and go during a scan) is tried again on fresh ports a few times; any
    // other such failure once, then it is the engine's failure and the scan says so.
    if (!said.empty() && !engine::detail::names_node(said)) {
        const int attempts = engine::detail::port_taken(said) ? PORT_TAKEN_ATTEMPTS : 2;
        if (attempt < attempts)
            return with_engine(exe, nodes, options, use, lone, first, attempt + 1);
        throw EngineBroken("движок не запускается: " + said);
    }
    if (nodes.size() == 1) return lone(first, nodes[0]);
    const size_t half = nodes.size() / 2;
    auto mid = nodes.begin() + static_cast<std::ptrdiff_t>(half);
    with_engine(exe, std::vector<Node>(nodes.begin(), mid), options, use, lone, first);
    with_engine(exe, std::vector<Node>(mid, nodes.end()), options, use, lone, first + half);
}

// One batch's first phases: the engine's refusals first, then the checks of the rest, the
// engine ended as soon as they are done. The results go into `out` in that order; those of
// the nodes that go on to the survival probe are completed later.
std::vector<Survivor> test_batch(const std::filesystem::path& exe, size_t b,
                                 const std::vector<Node>& batch, CheckRun& run,
                                 const TestOptions& options, Reporter& report,
                                 std::vector<Result>& out, const std::function<void()>& node_done) {
    auto [accepted, refused] = detail::drop_invalid(exe, batch);
    out.reserve(batch.size());
    for (const Node& node : refused) {
        out.push_back(failed(node, BAD_CONFIG, Failure::refused_config));
        report(out.back());
    }
    std::vector<Survivor> survivors;
    // The halves of a batch that did not start were part of a document the engine accepted,
    // so they go straight to their own start without another configuration check.
    with_engine(
        exe, accepted, options,
        [&](size_t, const std::vector<Node>& nodes, const std::vector<int>& ports) {
            auto phases = run.first_all(nodes, ports, node_done);
            for (size_t i = 0; i < nodes.size(); ++i) {
                auto& [phase, due] = phases[i];
                if (due) survivors.push_back({b, out.size(), nodes[i], phase, *due});
                out.push_back(std::move(phase.result));
            }
        },
        [&](size_t, const Node& node) {
            out.push_back(failed(node, BAD_CONFIG, Failure::refused_config));
            report(out.back());
        });
    return survivors;
}

// The survival probes of survivors of several batches through one fresh engine; their
// results written into `results`.
void test_survivors(const std::filesystem::path& exe, std::vector<Survivor> group, CheckRun& run,
                    const TestOptions& options, Reporter& report,
                    std::vector<std::vector<Result>>& results,
                    const std::function<void()>& node_done) {
    std::vector<Node> nodes;
    nodes.reserve(group.size());
    for (const auto& s : group) nodes.push_back(s.node);
    with_engine(
        exe, nodes, options,
        [&](size_t first, const std::vector<Node>& part, const std::vector<int>& ports) {
            std::vector<Survivor> probed(
                std::make_move_iterator(group.begin() + first),
                std::make_move_iterator(group.begin() + first + part.size()));
            run.survive_all(probed, ports, node_done);
            for (auto& s : probed) results[s.batch][s.index] = std::move(s.phase.result);
        },
        [&](size_t first, const Node& node) {
            // The engine took this node for its first phase: not starting now says nothing
            // about the node's survival, so it cannot be called stable.
            Survivor& s = group[first];
            Result& r = results[s.batch][s.index];
            r = failed(node, SURVIVAL_ENGINE_FAILED);
            report(r);
        });
}

}  // namespace

std::pair<std::vector<Node>, std::vector<Node>> detail::drop_invalid(
    const std::filesystem::path& exe, const std::vector<Node>& nodes) {
    std::vector<Node> accepted = nodes;
    std::vector<Node> refused;
    while (!accepted.empty()) {
        Json doc = engine::batch_test_config(accepted, placeholder_ports(accepted.size()));
        std::optional<int> index = engine::invalid_outbound(exe, doc);
        if (!index) return {std::move(accepted), std::move(refused)};
        if (*index >= 0 && static_cast<size_t>(*index) < accepted.size()) {
            refused.push_back(std::move(accepted[static_cast<size_t>(*index)]));
            accepted.erase(accepted.begin() + *index);
            continue;
        }
        // The engine named no node (or the direct outbound after them): halving finds it.
        if (accepted.size() == 1) {
            refused.push_back(std::move(accepted[0]));
            return {{}, std::move(refused)};
        }
        auto mid = accepted.begin() + static_cast<std::ptrdiff_t>(accepted.size() / 2);
        auto first = drop_invalid(exe, std::vector<Node>(accepted.begin(), mid));
        auto second = drop_invalid(exe, std::vector<Node>(mid, accepted.end()));
        std::vector<Node> kept = std::move(first.first);
        kept.insert(kept.end(), second.first.begin(), second.first.end());
        refused.insert(refused.end(), first.second.begin(), first.second.end());
        refused.insert(refused.end(), second.second.begin(), second.second.end());
        return {std::move(kept), std::move(refused)};
    }
    return {std::move(accepted), std::move(refused)};
}

std::vector<Result> test_all(const std::filesystem::path& exe, const std::vector<Node>& nodes,
                             const TestOptions& options, const ProgressCb& progress) {
    if (options.concurrency < 1)
        throw ArgumentError("test_all: concurrency must be at least 1, not " +
                            std::to_string(options.concurrency));
    if (options.batch_size < 1)
        throw ArgumentError("test_all: batch_size must be at least 1, not " +
                            std::to_string(options.batch_size));
    if (nodes.empty()) return {};

    Reporter report(progress);
    CheckRun run(options, report);
    const size_t size = static_cast<size_t>(options.batch_size);
    const size_t count = (nodes.size() + size - 1) / size;
    std::vector<std::vector<Result>> results(count);
    // The engine slots are threads, as many engines as could ever run at once within the
    // memory budget: each takes the survival probes whose hold is over, else the next batch in
    // input order, and ends every engine as soon as its checks are done: no engine waits out
    // a hold, and the budget, not the slots, bounds the engines.
    const double budget = std::max(0.0, options.engine_budget_mb);
    const size_t engine_slots = std::clamp(static_cast<size_t>(budget / ENGINE_BASE_MB) + 1,
                                           size_t{1}, count + (options.hold_s > 0 ? count : 0));
    Schedule schedule(count, size, budget, options.stop);
    {
        TaskGroup engines(SMALL_STACK);
        for (size_t e = 0; e < engine_slots; ++e) {
            engines.spawn([&] {
                for (;;) {
                    Schedule::Work work = schedule.next();
                    if (!work.batch && work.survivors.empty()) return;
                    const std::function<void()> node_done = [&] { schedule.node_done(work); };
                    try {
                        if (work.batch) {
                            const size_t b = *work.batch;
                            auto first = nodes.begin() + static_cast<std::ptrdiff_t>(b * size);
                            auto last = nodes.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(nodes.size(), (b + 1) * size));
                            auto survivors = test_batch(exe, b, std::vector<Node>(first, last), run,
                                                        options, report, results[b], node_done);
                            schedule.engine_done(work);
                            schedule.finished(std::move(survivors));
                        } else {
                            test_survivors(exe, std::move(work.survivors), run, options, report,
                                           results, node_done);
                            schedule.engine_done(work);
                        }
                    } catch (...) {
                        // After a failure that ends the run, no other work starts.
                        schedule.fail();
                        throw;
                    }
                }
            });
        }
        engines.wait();
    }
    if (options.stop.stop_requested()) throw Cancelled(CANCELLED);

    std::vector<Result> out;
    out.reserve(nodes.size());
    for (auto& batch : results)
        for (auto& r : batch) out.push_back(std::move(r));
    return out;
}

}  // namespace larkway::probing
