// The user's words for what the fail-over routines report (the verified connect, the health
// watch, the background rescans): each event's kind and values become one message.
#pragma once

#include <string>

#include "connection/failover/events.h"

namespace larkway::app {

inline constexpr const char* BLOCKED_MESSAGE =
    "VPN не отвечает — интернет перекрыт, чтобы не выдать настоящий IP. Ищу живые узлы; "
    "можно нажать «Обновить узлы» или отключить VPN";

// "{country}: рабочих узлов нет — подключаю лучшие из других стран".
std::string country_unavailable_message(const std::string& code);

// The message for the user; "" for an event that tells them nothing (a background run
// started or finished is shown as the run's state, not as a message).
std::string event_text(const connection::FailoverEvent& event);

}  // namespace larkway::app
