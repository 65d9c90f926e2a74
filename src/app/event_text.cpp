#include "app/event_text.h"

#include "probing/locations.h"

namespace larkway::app {

using connection::EventReason;
using connection::WatchEvent;

std::string country_unavailable_message(const std::string& code) {
    return probing::country_name(code) + ": рабочих узлов нет — подключаю лучшие из других стран";
}

std::string event_text(const connection::FailoverEvent& e) {
    switch (e.kind) {
        case WatchEvent::checking:
            return "Проверил узлы из кеша на порты и доступ к сайтам";
        case WatchEvent::country_fallback:
            return country_unavailable_message(e.country);
        case WatchEvent::retry:
            switch (e.reason) {
                case EventReason::engine_refused:
                    return "Движок не принял эти узлы — пробую другие...";
                case EventReason::second_hop_down:
                    return "Второй туннель не поднялся через эти узлы — пробую другие...";
                default:
                    return "Узлы не пропускают трафик — пробую другие...";
            }
        case WatchEvent::recovered:
            if (e.reason == EventReason::block_ended)
                return "Живые узлы нашлись — блокировка снята, VPN снова работает";
            return "Узлы отвалились — переключился на " + e.endpoint;
        case WatchEvent::blocked:
            return BLOCKED_MESSAGE;
        case WatchEvent::fallback:
            return "VPN не отвечает — отключил его, интернет работает напрямую. Нажми «Обновить "
                   "узлы»";
        case WatchEvent::scanning:
            return e.quick ? "быстрая перепроверка" : "полное сканирование";
        case WatchEvent::done:
            return "живых " + std::to_string(e.alive) + " из " + std::to_string(e.total);
        case WatchEvent::reconnected:
            if (!e.country.empty()) return country_unavailable_message(e.country);
            return "переключился на " + e.endpoint;
        case WatchEvent::error:
            switch (e.reason) {
                case EventReason::no_rights:
                    return "VPN не отвечает, а снять его без прав администратора нельзя";
                case EventReason::block_failed:
                    return "VPN не отвечает, а перекрыть интернет не вышло: " + e.error;
                default:
                    return e.error;
            }
    }
    return e.error;
}

}  // namespace larkway::app
