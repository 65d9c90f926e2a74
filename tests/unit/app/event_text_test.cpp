// The user's words for the fail-over events, one case per kind and reason: the texts the
// window, the tray and the log show.
#include <gtest/gtest.h>

#include <string>

#include "app/event_text.h"

namespace larkway::app {
namespace {

using connection::EventReason;
using connection::FailoverEvent;
using connection::WatchEvent;

TEST(EventText, EachEventInTheUsersWords) {
    const struct {
        FailoverEvent event;
        std::string text;
    } cases[] = {
        {FailoverEvent::of(WatchEvent::checking),
         "Проверил узлы из кеша на порты и доступ к сайтам"},
        {FailoverEvent::of(WatchEvent::country_fallback).with_country("NL"),
         country_unavailable_message("NL")},
        {FailoverEvent::of(WatchEvent::retry, EventReason::no_traffic),
         "Узлы не пропускают трафик — пробую другие..."},
        {FailoverEvent::of(WatchEvent::retry, EventReason::engine_refused),
         "Движок не принял эти узлы — пробую другие..."},
        {FailoverEvent::of(WatchEvent::retry, EventReason::second_hop_down),
         "Второй туннель не поднялся через эти узлы — пробую другие..."},
        {FailoverEvent::of(WatchEvent::recovered).with_endpoint("1.2.3.4:443"),
         "Узлы отвалились — переключился на 1.2.3.4:443"},
        {FailoverEvent::of(WatchEvent::recovered, EventReason::block_ended).with_endpoint("x"),
         "Живые узлы нашлись — блокировка снята, VPN снова работает"},
        {FailoverEvent::of(WatchEvent::blocked), BLOCKED_MESSAGE},
        // The button is «Обновить узлы» (it once said «Пересканировать»).
        {FailoverEvent::of(WatchEvent::fallback),
         "VPN не отвечает — отключил его, интернет работает напрямую. Нажми «Обновить узлы»"},
        {FailoverEvent::of(WatchEvent::scanning).with_quick(true), "быстрая перепроверка"},
        {FailoverEvent::of(WatchEvent::scanning), "полное сканирование"},
        {FailoverEvent::of(WatchEvent::done).with_counts(6, 10), "живых 6 из 10"},
        {FailoverEvent::of(WatchEvent::reconnected).with_endpoint("5.6.7.8:1"),
         "переключился на 5.6.7.8:1"},
        {FailoverEvent::of(WatchEvent::reconnected).with_country("NL"),
         country_unavailable_message("NL")},
        {FailoverEvent::of(WatchEvent::error, EventReason::no_rights),
         "VPN не отвечает, а снять его без прав администратора нельзя"},
        {FailoverEvent::of(WatchEvent::error, EventReason::block_failed).with_error("порт занят"),
         "VPN не отвечает, а перекрыть интернет не вышло: порт занят"},
        {FailoverEvent::of(WatchEvent::error, EventReason::check_failed).with_error("сбой"),
         "сбой"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_text(c.event), c.text)
            << event_name(c.event.kind) << "/" << reason_name(c.event.reason);
    EXPECT_EQ(country_unavailable_message("NL"),
              "Нидерланды: рабочих узлов нет — подключаю лучшие из других стран");
}

}  // namespace
}  // namespace larkway::app
