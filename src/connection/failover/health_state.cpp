#include "connection/failover/health_state.h"

#include <algorithm>

namespace larkway::connection {

void HealthMachine::new_connection() {
    consecutive_failures_ = 0;
    history_.clear();
    if (state_ == HealthState::suspect) state_ = HealthState::healthy;
}

void HealthMachine::record(bool passed) {
    history_.push_back(passed);
    if (history_.size() > rules_.window) history_.pop_front();
}

std::size_t HealthMachine::bad_in_window() const {
    return static_cast<std::size_t>(std::count(history_.begin(), history_.end(), false));
}

HealthAction HealthMachine::observe(Observation seen) {
    flickering_ = false;
    switch (seen) {
        case Observation::no_connection:
            consecutive_failures_ = 0;
            block_announced_ = false;
            state_ = HealthState::healthy;
            return HealthAction::none;
        case Observation::engine_gone:
            consecutive_failures_ = 0;
            state_ = HealthState::recovering;
            return HealthAction::recover;
        case Observation::blocking:
            // The block refuses every probe by design; what matters is whether the cache
            // offers a node not tried yet.
            if (state_ != HealthState::exhausted) state_ = HealthState::recovering;
            return HealthAction::recover;
        case Observation::passed:
            consecutive_failures_ = 0;
            passed_since_retest_ = true;
            block_announced_ = false;
            record(true);
            state_ = HealthState::healthy;
            return HealthAction::none;
        case Observation::failed:
            break;
    }
    ++consecutive_failures_;
    record(false);
    flickering_ = history_.size() == rules_.window && bad_in_window() >= rules_.bad_in_window;
    last_failure_ = {consecutive_failures_, bad_in_window(), history_.size()};
    if (consecutive_failures_ < rules_.failures_before_action && !flickering_) {
        state_ = HealthState::suspect;
        return HealthAction::none;
    }
    consecutive_failures_ = 0;
    history_.clear();
    state_ = HealthState::recovering;
    return HealthAction::replace_pool;
}

bool HealthMachine::recovery_ended(RecoveryOutcome outcome) {
    switch (outcome) {
        case RecoveryOutcome::recovered:
            block_announced_ = false;
            passed_since_retest_ = true;  // traffic went through: the outage is over
            state_ = HealthState::healthy;
            return false;
        case RecoveryOutcome::blocked: {
            state_ = HealthState::blocked;
            const bool announce = !block_announced_;
            block_announced_ = true;
            return announce;
        }
        case RecoveryOutcome::removed:
        case RecoveryOutcome::failed:
            state_ = HealthState::healthy;  // nothing left to watch until the next check says
            return false;
        case RecoveryOutcome::not_needed:
            if (state_ == HealthState::recovering) state_ = HealthState::healthy;
            return false;
    }
    return false;
}

bool HealthMachine::retest_due(double now) {
    state_ = HealthState::exhausted;
    if (!passed_since_retest_ && now - retest_asked_at_ < rules_.retest_every_s) return false;
    retest_asked_at_ = now;
    passed_since_retest_ = false;
    return true;
}

const char* state_name(HealthState state) {
    switch (state) {
        case HealthState::healthy:
            return "healthy";
        case HealthState::suspect:
            return "suspect";
        case HealthState::recovering:
            return "recovering";
        case HealthState::blocked:
            return "blocked";
        case HealthState::exhausted:
            return "exhausted";
    }
    return "?";
}

}  // namespace larkway::connection
