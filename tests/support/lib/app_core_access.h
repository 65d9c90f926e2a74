// What tests read and do on the controller beyond the surface the front ends use: a state
// built afresh, the last note, the job runner with a job of the test's own, the cache as the
// controller ranks it, the automatic rescan. Test code only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"

namespace larkway::app::detail {

class CoreAccess {
  public:
    explicit CoreAccess(VpnApp& app) : app_(app) {}

    // A state built afresh now (waits for the controller).
    std::shared_ptr<const AppState> refresh() { return app_.refresh(); }
    // refresh() as the page's snapshot record.
    Json snapshot() { return app_.snapshot(); }
    std::string busy() const { return app_.busy(); }
    std::pair<std::string, long long> last_note() const { return app_.last_note(); }
    bool job_running() const { return app_.job_running(); }
    bool closing() const { return app_.closing(); }

    state::LoadedResults results() { return app_.results(); }
    std::vector<Result> ranked(const std::string& country = probing::AUTO) {
        return app_.ranked(country);
    }
    std::optional<Country> current_location(const connection::Status& session) {
        return app_.current_location(session);
    }

    // `job` on a job thread unless another job runs ("Уже выполняется: …").
    void run_bg(const std::string& label, std::function<void(std::stop_token)> job) {
        app_.run_bg(label, std::move(job));
    }
    connection::AutoRescan& auto_rescan() { return app_.auto_rescan(); }

  private:
    VpnApp& app_;
};

}  // namespace larkway::app::detail

namespace larkway::test {

inline app::detail::CoreAccess core(app::VpnApp& app) {
    return app::detail::CoreAccess(app);
}

}  // namespace larkway::test
