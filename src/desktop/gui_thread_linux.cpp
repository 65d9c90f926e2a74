#include <glib.h>

#include <memory>

#include "core/logs.h"
#include "desktop/gui_thread.h"

namespace larkway::desktop {

void on_gui(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
            try {
                (*task)();
            } catch (...) {
                logs::get("desktop").exception("ошибка в потоке интерфейса");
            }
            return G_SOURCE_REMOVE;
        },
        task);
}

}  // namespace larkway::desktop
