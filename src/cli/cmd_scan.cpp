// `larkway scan`: the foreground scan as the desktop runs it, on the console: the source list
// brought in line with the built-in lists, the scan with the foreground limit and the
// discovery setting, and the summary of the scan kept in the settings.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/install.h"
#include "sources/fetchers.h"
#include "testing/pipeline.h"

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
    int limit = testing::FOREGROUND_SCAN_LIMIT;
    bool discover = true;
    std::optional<double> hold;
};

template <typename T>
std::optional<T> number(const std::string& text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<ScanArgs> parse(const Args& args) {
    ScanArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--quick") {
            parsed.quick = true;
        } else if (a == "--no-discover") {
            parsed.discover = false;
        } else if (a == "--limit" && i + 1 < args.size()) {
            auto n = number<int>(args[++i]);
            if (!n || *n < 0) return std::nullopt;
            parsed.limit = *n;
        } else if (a == "--hold" && i + 1 < args.size()) {
            auto s = number<double>(args[++i]);
            if (!s || !std::isfinite(*s) || *s < 0) return std::nullopt;
            parsed.hold = *s;
        } else {
            return std::nullopt;
        }
    }
    return parsed;
}

// "проверено {done} из {total}, живых {alive}": redrawn in place on a terminal; elsewhere a
// plain line every tenth of the run (at most every 50 results) so a log file stays short.
class Progress {
  public:
    Progress() : tty_(stdout_is_terminal()) {}

    void stage(const std::string& text) {
        end_line();
        std::cout << shown(text) << "\n" << std::flush;
    }
    void ready(std::size_t total) {
        total_ = total;
        step_ = std::max<std::size_t>(1, std::min<std::size_t>(50, (total + 9) / 10));
    }
    void result(const Result& r) {
        ++done_;
        if (r.alive) ++alive_;
        std::string text = "проверено " + std::to_string(done_) + " из " + std::to_string(total_) +
                           ", живых " + std::to_string(alive_);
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

void engine_missing(const std::exception& e) {
    std::cerr << "Движок sing-box не установлен или не прошёл проверку: " << shown(e.what()) << "\n"
              << "Установи его командой: larkway setup\n";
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
    } catch (const EngineMissing& e) {
        engine_missing(e);
        return 1;
    }

    Progress progress;
    try {
        paths::ensure_dirs();
        // The file's own mode is written back unchanged, whatever this system supports.
        Json settings = load_settings(/*tun_supported=*/true);
        const Json& discover_setting = settings["discover"];
        bool discover =
            parsed->discover && discover_setting.is_boolean() && discover_setting.get<bool>();

        testing::TestOptions options;
        if (parsed->hold) options.hold_s = *parsed->hold;
        testing::ScanParams params;
        params.limit = parsed->limit;
        params.discover = discover;
        params.stage = [&](const std::string& text) { progress.stage(text); };
        params.ready = [&](std::size_t n) {
            progress.stage("проверяю " + std::to_string(n) + " узлов...");
            progress.ready(n);
        };
        params.progress = [&](const Result& r) { progress.result(r); };

        if (parsed->quick) {
            params.quick = true;
            testing::ScanOutcome outcome = testing::scan(exe, options, params);
            progress.end_line();
            std::size_t alive = 0;
            for (const auto& r : outcome.results) alive += r.alive ? 1 : 0;
            std::cout << "Готово: живых узлов " << alive << " из " << outcome.results.size()
                      << "\n";
        } else {
            testing::ForegroundOutcome done = testing::foreground_scan(exe, options, params);
            progress.end_line();
            if (!done.added.empty() || !done.removed.empty())
                std::cout << "sources.txt: добавлено встроенных списков " << done.added.size()
                          << ", убрано устаревших " << done.removed.size() << "\n";
            std::cout << "Готово: живых узлов " << done.alive << ", источников с узлами "
                      << done.summary["working_sources"].get<std::size_t>() << " из "
                      << done.summary["sources"].get<std::size_t>() << "\n";
        }
    } catch (const EngineMissing& e) {
        progress.end_line();
        engine_missing(e);
        return 1;
    } catch (const LookupError& e) {
        progress.end_line();
        std::cerr << shown(e.what()) << "\n";
        return 1;
    } catch (const std::exception& e) {
        progress.end_line();
        std::cerr << "Сканирование не удалось: " << shown(error_text(e)) << "\n";
        return 1;
    }

    std::cout << "\n";
    if (!print_locations(std::cout))
        std::cout << "Рабочих узлов не нашлось — попробуй larkway scan позже.\n";
    return 0;
}

}  // namespace larkway::cli
