#include "testing/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency.h"
#include "core/errors.h"
#include "engine/config.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"

namespace larkway::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* CANCELLED = "проверка прервана: программа закрывается";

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

// The checks of one run. Its workers are the check slots: a worker runs one node's first
// phase or its survival probe at a time, and the hold between them is a timed entry of the
// pool. A batch posts its nodes and waits until all of them are final.
class CheckRun {
  public:
    CheckRun(const TestOptions& options, Reporter& report)
        : options_(options),
          // Every check request opens a connection of its own through its node's port (the
          // checks ask for no reuse); the limit bounds the open ones.
          client_(2 * options.concurrency),
          report_(report),
          pool_(static_cast<size_t>(options.concurrency), "check", SMALL_STACK),
          // Stopped: the holds end now, and each of them sees the stop.
          on_stop_(options.stop, [this] { pool_.run_scheduled_now(); }) {}

    // Checks the nodes behind the ports of a started engine; their results in node order.
    std::vector<Result> check_all(const std::vector<Node>& nodes, const std::vector<int>& ports) {
        auto batch = std::make_shared<Batch>(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            std::string proxy = "http://127.0.0.1:" + std::to_string(ports[i]);
            pool_.post([this, batch, i, proxy, &node = nodes[i]] { first(batch, i, proxy, node); });
        }
        batch->left.wait();
        std::vector<Result> out;
        out.reserve(nodes.size());
        for (auto& phase : batch->phases) out.push_back(std::move(phase.result));
        return out;
    }

  private:
    struct Batch {
        explicit Batch(size_t n) : phases(n), left(n) {}
        std::vector<FirstPhase> phases;
        Countdown left;
    };

    // Each task holds the batch's state, so the last one to finish never finds it gone.
    using BatchPtr = std::shared_ptr<Batch>;

    void first(const BatchPtr& batch, size_t i, const std::string& proxy, const Node& node) {
        FirstPhase& phase = batch->phases[i];
        if (options_.stop.stop_requested()) {
            phase = FirstPhase{failed(node, CANCELLED)};
            return done(batch, i);
        }
        try {
            phase = first_phase(client_, proxy, node, options_);
        } catch (...) {
            phase = FirstPhase{failed(node, error_text(std::current_exception()))};
            return done(batch, i);
        }
        // A negative hold is as meaningless as none.
        if (!phase.result.alive || !(options_.hold_s > 0)) return done(batch, i);
        auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options_.hold_s));
        pool_.post_at(when, [this, batch, i, proxy, &node] { second(batch, i, proxy, node); });
    }

    void second(const BatchPtr& batch, size_t i, const std::string& proxy, const Node& node) {
        FirstPhase& phase = batch->phases[i];
        if (options_.stop.stop_requested()) {
            phase.result = failed(node, CANCELLED);
            return done(batch, i);
        }
        try {
            survival(client_, proxy, options_, phase);
        } catch (...) {
            phase.result = failed(node, error_text(std::current_exception()));
        }
        done(batch, i);
    }

    void done(const BatchPtr& batch, size_t i) {
        report_(batch->phases[i].result);
        batch->left.done();
    }

    const TestOptions& options_;
    net::Client client_;
    Reporter& report_;
    WorkerPool pool_;
    std::stop_callback<std::function<void()>> on_stop_;
};

// Starts one engine for `nodes` and checks them all through it; when it does not start, the
// nodes are tried again as two halves, one after the other, until a lone node is left over.
void test_started(const std::filesystem::path& exe, const std::vector<Node>& nodes, CheckRun& run,
                  const TestOptions& options, Reporter& report, std::vector<Result>& out,
                  bool retried = false) {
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
            for (auto& r : run.check_all(nodes, ports)) out.push_back(std::move(r));
            if (options.stop.stop_requested()) throw Cancelled(CANCELLED);
            return;
        }
    }  // a batch that did not start is stopped before its halves start
    // An engine that died at its start naming none of the nodes failed by itself (a port
    // taken meanwhile, a system that stops it): halving would only blame the nodes. Once more
    // on fresh ports, then it is the engine's failure.
    if (!said.empty() && !engine::detail::names_node(said)) {
        if (!retried) return test_started(exe, nodes, run, options, report, out, true);
        throw EngineBroken("движок не запускается: " + said);
    }
    if (nodes.size() == 1) {
        out.push_back(failed(nodes[0], BAD_CONFIG, Failure::refused_config));
        report(out.back());
        return;
    }
    auto mid = nodes.begin() + static_cast<std::ptrdiff_t>(nodes.size() / 2);
    test_started(exe, std::vector<Node>(nodes.begin(), mid), run, options, report, out);
    test_started(exe, std::vector<Node>(mid, nodes.end()), run, options, report, out);
}

// One batch: the engine's refusals first, then the checks of the rest.
std::vector<Result> test_batch(const std::filesystem::path& exe, const std::vector<Node>& batch,
                               CheckRun& run, const TestOptions& options, Reporter& report) {
    auto [accepted, refused] = detail::drop_invalid(exe, batch);
    std::vector<Result> out;
    out.reserve(batch.size());
    for (const Node& node : refused) {
        out.push_back(failed(node, BAD_CONFIG, Failure::refused_config));
        report(out.back());
    }
    // The halves of a batch that did not start were part of a document the engine accepted,
    // so they go straight to their own start without another configuration check.
    test_started(exe, accepted, run, options, report, out);
    return out;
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
    // The engine slots are threads: each takes the next batch in input order and holds its
    // slot for the batch's whole life, bisection included.
    const size_t engine_slots = std::min(
        count, static_cast<size_t>(std::max(1, options.concurrency / options.batch_size) + 1));
    std::atomic<size_t> next{0};
    // After a failure that ends the run, batches still waiting for an engine do not start.
    std::atomic<bool> failed_run{false};
    {
        TaskGroup engines(SMALL_STACK);
        for (size_t e = 0; e < engine_slots; ++e) {
            engines.spawn([&] {
                for (size_t b; !failed_run && (b = next++) < count;) {
                    auto first = nodes.begin() + static_cast<std::ptrdiff_t>(b * size);
                    auto last = nodes.begin() +
                                static_cast<std::ptrdiff_t>(std::min(nodes.size(), (b + 1) * size));
                    try {
                        results[b] =
                            test_batch(exe, std::vector<Node>(first, last), run, options, report);
                    } catch (...) {
                        failed_run = true;
                        throw;
                    }
                }
            });
        }
        engines.wait();
    }

    std::vector<Result> out;
    out.reserve(nodes.size());
    for (auto& batch : results)
        for (auto& r : batch) out.push_back(std::move(r));
    return out;
}

}  // namespace larkway::testing
