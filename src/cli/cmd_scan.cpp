// `larkway scan`: the foreground scan as the desktop runs it, on the console: the source list
// brought in line with the built-in lists, the scan with the foreground limit and the
// discovery setting, and the summary of the scan kept in the settings.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "cli/cli_app.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/terminal_text.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/install.h"
#include "probing/pipeline.h"
#include "sources/fetchers.h"

namespace larkway::cli {

// The ranked locations of the cache, as `larkway locations` prints them; false when none.
bool print_locations(std::ostream& out);

namespace {

constexpr const char* USAGE =
    "использование: larkway scan [--quick] [--limit N] [--no-discover] [--hold S]\n"
    "  --quick        перепроверить только живые узлы из кеша\n"
    "  --limit N      сколько новых узлов проверять (по умолчанию 1200, 0 — все)\n"
    "  --no-discover  не искать новые источники, даже если поиск включён в настройках\n"
    "  --hold S       пауза перед проверкой живучести узла, секунд (по умолчанию 15;\n"
    "                 0 — без этой проверки: быстрее, но без отсева узлов, которые душит DPI)\n";

struct ScanArgs {
    bool quick = false;
    int limit = probing::FOREGROUND_SCAN_LIMIT;
    bool discover = true;
    std::optional<double> hold;
};

std::optional<ScanArgs> parse(const Args& args) {
    ScanArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--quick") {
            parsed.quick = true;
        } else if (a == "--no-discover") {
            parsed.discover = false;
        } else if (a == "--limit" && i + 1 < args.size()) {
            auto n = number_option<int>(args[++i]);
            if (!n || *n < 0) return std::nullopt;
            parsed.limit = *n;
        } else if (a == "--hold" && i + 1 < args.size()) {
            auto s = number_option<double>(args[++i]);
            if (!s || !std::isfinite(*s) || *s < 0) return std::nullopt;
            parsed.hold = *s;
        } else {
            return std::nullopt;
        }
    }
    return parsed;
}

// "проверено {done} из {total}, живых {alive}": the quick rescan's progress, redrawn in place
// on a terminal; elsewhere a plain line every tenth of the run (at most every 50 results).
class QuickProgress {
  public:
    QuickProgress() : tty_(stdout_is_terminal()) {}

    void ready(std::size_t total) {
        total_ = total;
        step_ = std::max<std::size_t>(1, std::min<std::size_t>(50, (total + 9) / 10));
    }
    void result(const Result& r) {
        ++done_;
        if (r.alive) ++alive_;
        std::string text = app::progress_text(done_, total_, alive_);
        if (tty_) {
            std::cout << "\r" << text << "\x1b[K" << std::flush;
            open_ = true;
        } else if (done_ % step_ == 0 || done_ == total_) {
            std::cout << text << "\n" << std::flush;
        }
    }
    void end_line() {
        if (open_) std::cout << "\n" << std::flush;
        open_ = false;
    }

  private:
    bool tty_;
    bool open_ = false;
    std::size_t total_ = 0, done_ = 0, alive_ = 0, step_ = 1;
};

// The re-test of the live cached nodes, which only the CLI offers.
int quick_scan(const std::filesystem::path& exe, const ScanArgs& args) {
    QuickProgress progress;
    try {
        paths::ensure_dirs();
        probing::TestOptions options;
        if (args.hold) options.hold_s = *args.hold;
        probing::ScanParams params;
        params.quick = true;
        params.limit = args.limit;
        params.stage = [&](const std::string& text) {
            progress.end_line();
            std::cout << shown(text) << "\n" << std::flush;
        };
        params.ready = [&](std::size_t n) { progress.ready(n); };
        params.progress = [&](const Result& r) { progress.result(r); };
        probing::ScanOutcome outcome = probing::scan(exe, options, params);
        progress.end_line();
        std::size_t alive = 0;
        for (const auto& r : outcome.results) alive += r.alive ? 1 : 0;
        std::cout << "Готово: живых узлов " << alive << " из " << outcome.results.size() << "\n";
        return 0;
    } catch (const LookupError& e) {
        progress.end_line();
        std::cerr << shown(e.what()) << "\n";
    } catch (const std::exception& e) {
        progress.end_line();
        std::cerr << "Сканирование не удалось: " << shown(error_text(e)) << "\n";
    }
    return 1;
}

// The foreground scan through the controller, as the desktop's «Обновить узлы» runs it: stage
// and progress texts as they change (at most one progress line a second), then the final count.
int full_scan(const ScanArgs& args) {
    CliApp app;
    std::mutex mutex;
    std::size_t total = 0, done = 0, alive = 0;
    app::ScanRequest request;
    request.limit = args.limit;
    request.allow_discovery = args.discover;
    request.hold_s = args.hold;
    request.on_ready = [&](std::size_t n) {
        std::lock_guard lock(mutex);
        total = n;
    };
    request.on_result = [&](const Result& r) {
        std::lock_guard lock(mutex);
        ++done;
        if (r.alive) ++alive;
    };
    std::optional<probing::ForegroundOutcome> outcome;
    paths::ensure_dirs();
    if (!app->run_now("сканирую",
                      [&](std::stop_token stop) { outcome = app->rescan_job(stop, request); }))
        return 1;
    if (!outcome) return 1;
    // The last count, unless the once-a-second progress has just shown it.
    const std::string last = app::progress_text(done, total, alive);
    if (app.last_busy() != last) std::cout << last << "\n";
    if (!outcome->added.empty() || !outcome->removed.empty())
        std::cout << "sources.txt: добавлено встроенных списков " << outcome->added.size()
                  << ", убрано устаревших " << outcome->removed.size() << "\n";
    return 0;
}

}  // namespace

int cmd_scan(const Args& args) {
    std::optional<ScanArgs> parsed = parse(args);
    if (!parsed) {
        std::cerr << USAGE;
        return 2;
    }

    std::filesystem::path exe;
    try {
        exe = engine::engine_path();
    } catch (const EngineMissing&) {
        print_engine_missing();
        return 1;
    }

    int code = parsed->quick ? quick_scan(exe, *parsed) : full_scan(*parsed);
    if (code != 0) return code;

    std::cout << "\n";
    if (!print_locations(std::cout))
        std::cout << "Рабочих узлов не нашлось — попробуй larkway scan позже.\n";
    return 0;
}

}  // namespace larkway::cli
