// `larkway setup`: downloads, verifies and installs the pinned engine build, the console
// counterpart of what the desktop application does on its first run; `--from FILE` takes the
// same build from an archive the user already has, where the release host cannot be reached.
#include <cstdio>
#include <iostream>
#include <optional>

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "core/errors.h"
#include "core/files.h"
#include "engine/engine.h"
#include "engine/install.h"

namespace larkway::cli {

namespace {

std::string megabytes(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Progress on a terminal: one line redrawn at most once per tenth of a megabyte, so a pipe
// or a log file does not fill up with carriage returns.
class ProgressLine {
  public:
    ProgressLine() : tty_(stdout_is_terminal()) {}
    void operator()(std::size_t received) {
        received_ = received;
        if (!tty_ || received < next_) return;
        next_ = received + (100u << 10);
        std::cout << "\rскачано " << megabytes(received) << " МБ" << std::flush;
    }
    // Ends the redrawn line; after a complete download also states its size.
    void finish(bool complete) {
        if (tty_ && next_ > 0) std::cout << "\r";
        if (complete) {
            std::cout << "скачано " << megabytes(received_) << " МБ\n";
        } else if (tty_ && next_ > 0) {
            std::cout << "\n";
        }
        std::cout << std::flush;
    }

  private:
    bool tty_;
    std::size_t received_ = 0;
    std::size_t next_ = 0;
};

const char* const USAGE = "использование: larkway setup [--from АРХИВ]\n";

// The archive named by --from FILE (or --from=FILE); nothing for a plain setup; false in
// `ok` for any other arguments.
std::optional<std::string> archive_argument(const Args& args, bool& ok) {
    ok = true;
    if (args.empty()) return std::nullopt;
    if (args.size() == 2 && args[0] == "--from" && !args[1].empty()) return args[1];
    if (args.size() == 1 && args[0].starts_with("--from=") && args[0].size() > 7)
        return args[0].substr(7);
    ok = false;
    return std::nullopt;
}

// Where the archive for --from comes from: the release page that publishes it.
std::string archive_hint(const engine::EngineBuild& build) {
    return "Нужен архив " + build.archive + " из релиза v" + engine::ENGINE_VERSION +
           " (github.com/SagerNet/sing-box/releases).";
}

// The engine build for this computer; nothing (and why, on standard error) where none is.
std::optional<engine::EngineBuild> this_computers_build() {
    try {
        return engine::engine_build();
    } catch (const EngineMissing& e) {
        std::cerr << shown(e.what()) << "\n";
        return std::nullopt;
    }
}

const char* const START_HINT =
    "Файл движка цел, но система не даёт ему работать: проверь, не блокирует ли его антивирус, "
    "и хватает ли системе нужных библиотек. Подробности для поддержки: larkway report\n";

// An engine counts as installed only when it runs here and names the pinned version: its
// digest proves the file, not that this computer can start it.
int installed(const std::filesystem::path& exe) {
    if (std::optional<std::string> problem = engine::engine_start_problem(exe)) {
        std::cerr << "Движок записан (" << shown(files::path_text(exe))
                  << "), но не запускается: " << shown(*problem) << "\n"
                  << START_HINT;
        return 1;
    }
    std::cout << "Движок установлен: " << files::path_text(exe) << "\n"
              << engine::engine_version(exe) << "\n";
    return 0;
}

int install_from_file(const std::string& file) {
    const std::optional<engine::EngineBuild> found = this_computers_build();
    if (!found) return 1;
    const engine::EngineBuild& build = *found;
    std::cout << "Устанавливаю движок sing-box " << engine::ENGINE_VERSION << " из файла "
              << shown(file) << "\n"
              << std::flush;
    try {
        auto exe = engine::install_engine_from_file(files::path_from_text(file));
        return installed(exe);
    } catch (const std::exception& e) {
        std::cerr << "Не удалось установить движок из файла: " << shown(e.what()) << "\n"
                  << archive_hint(build) << "\n";
    }
    return 1;
}

}  // namespace

int cmd_setup(const Args& args) {
    bool ok = true;
    const std::optional<std::string> from = archive_argument(args, ok);
    if (!ok) {
        std::cerr << USAGE;
        return 2;
    }
    // An archive the user brought is checked and installed even over a verified engine: they
    // learn whether the file is the real one.
    if (from) return install_from_file(*from);
    try {
        // A verified engine is exactly the pinned build: downloading it again changes nothing.
        auto exe = engine::engine_path();
        if (std::optional<std::string> problem = engine::engine_start_problem(exe)) {
            // The same verified file again would change nothing.
            std::cerr << "sing-box " << engine::ENGINE_VERSION << " установлен и проверен ("
                      << shown(files::path_text(exe)) << "), но не запускается: " << shown(*problem)
                      << "\n"
                      << START_HINT;
            return 1;
        }
        std::cout << "sing-box " << engine::ENGINE_VERSION
                  << " уже установлен и проверен: " << files::path_text(exe) << "\n";
        return 0;
    } catch (const EngineMissing&) {
        // Missing or tampered: install below.
    }

    const std::optional<engine::EngineBuild> found = this_computers_build();
    if (!found) return 1;
    const engine::EngineBuild& build = *found;
    std::cout << "Скачиваю движок sing-box " << engine::ENGINE_VERSION << ": " << build.url()
              << "\n"
              << std::flush;
    ProgressLine progress;
    try {
        auto exe = engine::install_engine([&](std::size_t got) { progress(got); });
        progress.finish(true);
        return installed(exe);
    } catch (const EngineMissing& e) {
        progress.finish(false);
        std::cerr << shown(e.what()) << "\n";
    } catch (const std::exception& e) {
        progress.finish(false);
        std::cerr << "Не удалось скачать движок: " << shown(e.what()) << "\n"
                  << "Проверь подключение к интернету и повтори: larkway setup\n"
                  << "Если сервер недоступен, скачай архив " << build.archive
                  << " другим путём и установи его: larkway setup --from АРХИВ\n";
    }
    return 1;
}

}  // namespace larkway::cli
