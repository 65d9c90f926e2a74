// The health watch's decision, apart from the network: what one check saw, what the watch does
// about it, and what the recovery's outcome means for the next checks. The watch feeds it what
// it observes and does what it says; tests drive it through tables of cases.
#pragma once

#include <cstddef>
#include <deque>

namespace larkway::connection {

enum class HealthState {
    healthy,     // the last check passed (or there is no connection to watch)
    suspect,     // checks failed, not yet enough to act: the next check comes soon
    recovering,  // the pool is being replaced
    blocked,     // the kill switch holds the port until a node works again
    exhausted,   // no untried candidate is left: the cache is being re-tested
};

// What one check found.
enum class Observation {
    no_connection,  // nothing to watch: no session, no system proxy left behind
    engine_gone,    // a session (or a proxy left pointing at its port) without its engine
    blocking,       // the blocking session holds the port
    passed,         // traffic went through the local port
    failed,         // both probes of the check failed
};

enum class HealthAction {
    none,
    recover,       // find a pool (the engine went, or the block may end)
    replace_pool,  // the pool failed its checks: its nodes are not tried again, then recover
};

// How a recovery ended.
enum class RecoveryOutcome {
    not_needed,  // the connection changed meanwhile, or the block holds with nothing to try
    recovered,   // a new pool carries traffic
    blocked,     // the kill switch took the port
    removed,     // the connection was removed, traffic goes direct
    failed,      // nothing could be done (no rights, the block did not start)
};

class HealthMachine {
  public:
    struct Rules {
        int failures_before_action = 2;  // failed checks in a row before the pool is replaced
        std::size_t window = 5;          // the last checks looked at for flicker
        std::size_t bad_in_window = 3;   // this many failed among them: the pool flickers
        // With no untried candidate: a re-test is asked for at once in a new outage, then at
        // most this often (seconds) while it lasts.
        double retest_every_s = 60;
    };

    HealthMachine() = default;
    explicit HealthMachine(Rules rules) : rules_(rules) {}

    // A check saw another connection than the last one: its counts start over (a failure seen
    // on the replaced one never brings the new one down).
    void new_connection();
    // What to do about one check's finding.
    HealthAction observe(Observation seen);
    // The recovery that observe() asked for ended so. True when the user is to be told that
    // the port is blocked: once per outage, a block restored after a failed recovery is no news.
    bool recovery_ended(RecoveryOutcome outcome);
    // No candidate was left (at `now`, seconds): whether to ask for a re-test of the cache.
    bool retest_due(double now);

    HealthState state() const { return state_; }
    int consecutive_failures() const { return consecutive_failures_; }
    std::size_t checks_in_window() const { return history_.size(); }
    std::size_t bad_in_window() const;
    // The last observe() acted on flicker rather than on failures in a row.
    bool flickering() const { return flickering_; }
    // The counts as the last failed check left them, before an action started them over.
    struct Counts {
        int in_a_row = 0;
        std::size_t bad = 0, checks = 0;
        bool operator==(const Counts&) const = default;
    };
    Counts last_failure() const { return last_failure_; }

  private:
    void record(bool passed);

    Rules rules_;
    HealthState state_ = HealthState::healthy;
    int consecutive_failures_ = 0;
    std::deque<bool> history_;  // true: the check passed
    bool flickering_ = false;
    Counts last_failure_;
    bool block_announced_ = false;
    double retest_asked_at_ = -1e18;
    bool passed_since_retest_ = true;  // traffic passed since the last re-test was asked
};

const char* state_name(HealthState state);

}  // namespace larkway::connection
