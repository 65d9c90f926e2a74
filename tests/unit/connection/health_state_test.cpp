// The health watch's decision without a network: sequences of what checks found (and how the
// recoveries they asked for ended) against the state, the action and the counts they lead to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/failover/health_state.h"

namespace larkway::connection {
namespace {

using A = HealthAction;
using O = Observation;
using R = RecoveryOutcome;
using S = HealthState;

// One step: a check's finding, and when it asks for a recovery, how that ended.
struct Step {
    O seen;
    A action;
    S state;  // after the step (after the recovery, when there is one)
    R outcome = R::not_needed;
    bool announce_block = false;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(HealthMachine, DecidesByTheTableOfCases) {
    const std::vector<Case> cases = {
        {"healthy checks stay healthy",
         {{O::passed, A::none, S::healthy}, {O::passed, A::none, S::healthy}}},
        {"no connection is nothing to watch", {{O::no_connection, A::none, S::healthy}}},
        {"one failure makes it suspect, a pass clears it",
         {{O::failed, A::none, S::suspect},
          {O::passed, A::none, S::healthy},
          {O::failed, A::none, S::suspect}}},
        {"two failures in a row replace the pool",
         {{O::failed, A::none, S::suspect},
          {O::failed, A::replace_pool, S::healthy, R::recovered}}},
        {"an engine that went is recovered at once",
         {{O::engine_gone, A::recover, S::healthy, R::recovered}}},
        {"flicker (3 bad of 5, never two in a row) replaces the pool",
         {{O::failed, A::none, S::suspect},
          {O::passed, A::none, S::healthy},
          {O::failed, A::none, S::suspect},
          {O::passed, A::none, S::healthy},
          {O::failed, A::replace_pool, S::healthy, R::recovered}}},
        {"a failed recovery blocks, announced once per outage",
         {{O::failed, A::none, S::suspect},
          {O::failed, A::replace_pool, S::blocked, R::blocked, true},
          {O::blocking, A::recover, S::blocked, R::blocked, false},
          {O::blocking, A::recover, S::healthy, R::recovered}}},
        {"after a pass the next outage is announced again",
         {{O::engine_gone, A::recover, S::blocked, R::blocked, true},
          {O::blocking, A::recover, S::healthy, R::recovered},
          {O::passed, A::none, S::healthy},
          {O::engine_gone, A::recover, S::blocked, R::blocked, true}}},
        {"without the kill switch the connection is removed",
         {{O::failed, A::none, S::suspect},
          {O::failed, A::replace_pool, S::healthy, R::removed},
          {O::no_connection, A::none, S::healthy}}},
        {"a recovery that was not needed leaves the watch healthy",
         {{O::engine_gone, A::recover, S::healthy, R::not_needed}}},
    };
    for (const Case& c : cases) {
        HealthMachine machine;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i + 1));
            const A action = machine.observe(step.seen);
            EXPECT_EQ(action, step.action);
            if (action != A::none)
                EXPECT_EQ(machine.recovery_ended(step.outcome), step.announce_block);
            EXPECT_EQ(machine.state(), step.state)
                << state_name(machine.state()) << " instead of " << state_name(step.state);
        }
    }
}

TEST(HealthMachine, CountsTellTheLogWhatTheFailingCheckSaw) {
    HealthMachine machine;
    for (O seen : {O::failed, O::passed, O::failed, O::passed}) machine.observe(seen);
    EXPECT_EQ(machine.observe(O::failed), A::replace_pool);
    EXPECT_TRUE(machine.flickering());
    EXPECT_EQ(machine.last_failure(), (HealthMachine::Counts{1, 3, 5}));
    // The action starts the counts over: the next failure is the first again.
    EXPECT_EQ(machine.consecutive_failures(), 0);
    EXPECT_EQ(machine.checks_in_window(), 0u);
    EXPECT_EQ(machine.observe(O::failed), A::none);
    EXPECT_EQ(machine.last_failure(), (HealthMachine::Counts{1, 1, 1}));
}

TEST(HealthMachine, ANewConnectionStartsItsCountsOver) {
    HealthMachine machine;
    EXPECT_EQ(machine.observe(O::failed), A::none);
    machine.new_connection();
    EXPECT_EQ(machine.state(), S::healthy);
    EXPECT_EQ(machine.observe(O::failed), A::none);  // its first failure, not the second
    EXPECT_EQ(machine.observe(O::failed), A::replace_pool);
}

TEST(HealthMachine, ARetestIsAskedAtOnceInANewOutageThenAtMostEverySoOften) {
    HealthMachine machine({.retest_every_s = 60});
    EXPECT_TRUE(machine.retest_due(1000));
    EXPECT_EQ(machine.state(), S::exhausted);
    EXPECT_FALSE(machine.retest_due(1030));  // the same outage, too soon
    EXPECT_TRUE(machine.retest_due(1061));
    // Traffic passed in between: a new outage asks at once.
    machine.observe(O::passed);
    EXPECT_TRUE(machine.retest_due(1062));
    // A recovery that carried traffic ends the outage as well.
    machine.recovery_ended(R::recovered);
    EXPECT_TRUE(machine.retest_due(1063));
    // While exhausted, a blocking session's check stays exhausted.
    EXPECT_EQ(machine.observe(O::blocking), A::recover);
    EXPECT_EQ(machine.state(), S::exhausted);
}

}  // namespace
}  // namespace larkway::connection
