#include "desktop/desktop.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/rights.h"
#include "core/temp_file.h"
#include "core/text.h"
#include "desktop/desktop_os.h"
#include "desktop/gui_thread.h"
#include "engine/process_guard.h"

namespace larkway::desktop {
namespace {

const logs::Logger& log() {
    return logs::get("desktop");
}

bool has_flag(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

Desktop::Desktop(DesktopOptions options) : options_(std::move(options)) {
    // The file manager is the desktop's to open.
    if (!options_.system.open_folder)
        options_.system.open_folder = [](const std::filesystem::path& path) {
            desktop_os::open_folder(path);
        };
    init_gui();
    app_ = std::make_unique<app::VpnApp>([this] { quit(); }, options_.system);
    window_ = std::make_unique<MainWindow>(*app_, options_.start_hidden);
    MainWindow* window = window_.get();
    tray_ = std::make_unique<TrayView>(
        *app_, [window] { window->show(); }, [this] { quit(); });
    show_requests_ = std::make_unique<desktop_os::ShowRequests>([window] { window->show(); });
    api_ = std::make_unique<app::local_api::LocalApi>(*app_, options_.api_port);
}

Desktop::~Desktop() {
    // The front ends go once nothing can call them any more: the quit, the API, the show
    // requests; the controller last.
    quitter_.join();
    api_.reset();
    show_requests_.reset();
    window_.reset();
    tray_.reset();
    app_.reset();
}

void Desktop::run() {
    tray_->start();
    show_requests_->start();
    api_->start();  // a port in use leaves the application without the API
    on_quit_request([this] { quit(); });
    run_gui([this] { app_->start(options_.connect_now); });
}

void Desktop::quit() {
    {
        std::lock_guard lock(quit_mutex_);
        if (quit_done_) return;
        quit_done_ = true;
    }
    ++shutdowns_;
    // The controller's shut-down waits for work to stop (a few seconds at most): never on
    // the GUI thread, which keeps drawing the closing state meanwhile.
    quitter_ = start_thread("quit", [this] {
        show_requests_->stop();
        api_->stop();
        const bool ended = app_->shutdown();
        on_gui([this, ended] {
            if (!ended)
                desktop_os::message_box(std::string("Подключение в режиме TUN осталось активным — "
                                                    "на его отключение нужны права "
                                                    "администратора.\n\nЗапустите larkway от имени "
                                                    "администратора — он отключит "
                                                    "его сам, или: ") +
                                            osinfo::KILL_ENGINE_HINT + ".",
                                        desktop_os::KIND_WARNING);
            tray_->stop();
            window_->close();
            quit_gui();
        });
    });
}

int main(const std::vector<std::string>& args) {
    logs::setup();
    engine::process_guard::enable();
    const bool restarted = has_flag(args, app::RESTARTED_FLAG);
    if (!desktop_os::acquire_single_instance(restarted ? RESTART_WAIT_S : 0)) {
        log().info("второй экземпляр — прошу первый показать окно");
        if (!desktop_os::ask_running_instance_to_show())
            desktop_os::message_box(std::string("larkway уже запущен.\n\n") + osinfo::TRAY_HINT);
        return 0;
    }
    // Engine documents a killed start of this folder left behind (they carry node credentials).
    files::clear_left_documents();
    if (restarted)
        log().info(std::string("перезапуск: старая копия закрылась, права админа: ") +
                   text::yes_no(rights::is_admin()));
    int code = 0;
    try {
        DesktopOptions options;
        options.start_hidden = has_flag(args, MINIMIZED_FLAG);
        options.connect_now = has_flag(args, app::CONNECT_FLAG);
        Desktop desktop(std::move(options));
        desktop.run();
        // The connection is ended and the user's proxy is back; work that did not stop in time
        // (its engines end with the process) must not hold the process up.
        if (desktop.app().work_running()) {
            log().warning("выхожу, не дождавшись фоновой работы");
            desktop_os::release_single_instance();
            std::_Exit(0);
        }
    } catch (...) {
        log().exception("приложение упало");
        std::string report = error_text(std::current_exception());
        try {
            paths::ensure_dirs();
            files::write_atomic(paths::tray_error_file(), report + "\n");
        } catch (...) {
        }
        desktop_os::message_box("larkway не смог запуститься.\n\n" + report + "\n\nПодробности: " +
                                    files::path_text(paths::tray_error_file()),
                                desktop_os::KIND_ERROR);
        code = 1;
    }
    desktop_os::release_single_instance();
    return code;
}

}  // namespace larkway::desktop
