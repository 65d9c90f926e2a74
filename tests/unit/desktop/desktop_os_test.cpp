// Dialogs: the macOS AppleScript command, and on Linux a real GTK dialog on a virtual display
// (closed by the test as a user would) or standard error without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/desktop_os.h"
#include "scoped_env.h"

#if defined(__linux__)
#include <gtk/gtk.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "sim_process.h"
#include "virtual_display.h"
#include "wait_until.h"
#endif

namespace larkway::desktop::desktop_os {
namespace {

TEST(MacDialog, TheTextReachesTheDialogUnchanged) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"просто текст", "\"просто текст\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\Users\me)", R"("C:\\Users\\me")"},
        {R"(\")", R"("\\\"")"},
        {"", "\"\""},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(detail::applescript_literal(text), literal);

    EXPECT_EQ(
        detail::dialog_script(R"(a "b")", KIND_WARNING),
        R"(display dialog "a \"b\"" with title "larkway" buttons {"OK"} default button "OK" with icon caution)");
    EXPECT_EQ(detail::macos_icon(KIND_ERROR), "stop");
    EXPECT_EQ(detail::macos_icon(KIND_INFO), "note");
    EXPECT_EQ(detail::macos_icon("anything"), "note");
}

#if defined(__linux__)
TEST(LinuxDialog, WithoutADisplayTheMessageGoesToStandardError) {
    test::ScopedEnv x("DISPLAY", "");
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "");
    ::testing::internal::CaptureStderr();
    message_box("Нет прав: \"TUN\"", KIND_ERROR);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "larkway: Нет прав: \"TUN\"\n");
}

// GTK keeps what it sets up (fonts, the session bus, themes) for the life of the process;
// the leak checker is told to pass over what is allocated while the toolkit is in use.
struct ToolkitAllocations {
#if defined(__SANITIZE_ADDRESS__)
    ToolkitAllocations() {
        __lsan_disable();
    }
    ~ToolkitAllocations() {
        __lsan_enable();
    }
#endif
};

// The dialog on the screen: its title, text and kind. Closed with its OK button.
struct SeenDialog {
    std::string title, text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
};

gboolean close_dialog(gpointer data) {
    auto* seen = static_cast<SeenDialog*>(data);
    GList* windows = gtk_window_list_toplevels();
    bool closed = false;
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data)))
            continue;
        GtkWindow* window = GTK_WINDOW(w->data);
        seen->title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
        gchar* text = nullptr;
        GtkMessageType type = GTK_MESSAGE_OTHER;
        g_object_get(window, "text", &text, "message-type", &type, nullptr);
        seen->text = text ? text : "";
        seen->type = type;
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
        closed = true;
    }
    g_list_free(windows);
    return closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(LinuxDialog, WithADisplayAModalDialogWaitsForOk) {
    const char* xvfb = "/usr/bin/Xvfb";
    if (!std::filesystem::exists(xvfb))
        GTEST_SKIP() << "no Xvfb (scripts/install-deps installs it)";
    test::VirtualDisplay display("640x480x24");
    ASSERT_TRUE(display.ready()) << display.error_text();

    SeenDialog seen;
    {
        ToolkitAllocations toolkit;
        g_timeout_add(50, close_dialog, &seen);
        message_box("Сеть пропала.\nVPN переподключается.", KIND_WARNING);
    }
    EXPECT_EQ(seen.title, "larkway");
    EXPECT_EQ(seen.text, "Сеть пропала.\nVPN переподключается.");
    EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
}
#endif

}  // namespace
}  // namespace larkway::desktop::desktop_os
