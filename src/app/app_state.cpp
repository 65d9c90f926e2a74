#include "app/app_state.h"

namespace larkway::app {

Json AppState::to_json() const {
    Json locs = Json::array();
    for (const auto& place : locations) locs.push_back(place.to_dict());
    std::string endpoint;
    if (status.session && !status.session->nodes.empty())
        endpoint = status.session->nodes.front().endpoint;

    Json out = Json::object();
    out["busy"] = busy;
    out["note"] = note;
    out["note_id"] = note_id;
    out["connected"] = connected();
    out["blocked"] = blocked();
    out["mode"] = mode_text(mode);
    out["tun_supported"] = tun_supported;
    out["tun_unavailable"] = tun_unavailable;
    out["location"] = location;
    out["current"] = current ? current->to_json() : Json();
    out["endpoint"] = endpoint;
    out["alive"] = alive;
    out["locations"] = std::move(locs);
    out["scanned_at"] = scanned_at;
    out["auto_rescan"] = auto_rescan;
    out["interval"] = interval.text;
    out["autostart"] = autostart;
    out["connect_on_start"] = connect_on_start;
    out["discover"] = discover;
    out["kill_switch"] = kill_switch;
    out["double_hop"] = double_hop;
    out["second_hop"] = second_hop ? second_hop->to_json() : Json();
    out["second_hop_skipped"] = second_hop_skipped;
    out["second_hop_active"] = connected() && status.session->second_hop;
    out["last_scan"] = last_scan;
    out["engine_missing"] = engine_missing;
    out["engine_error"] = engine_error;
    return out;
}

std::string AppState::title() const {
    if (!busy.empty()) return "larkway — " + busy;
    if (!connected()) return "larkway — не подключено";
    if (blocked()) return "larkway — интернет перекрыт: VPN не отвечает";
    const std::string kind = status.session->mode == Mode::tun ? "TUN" : "прокси";
    const std::string name = current ? current->name : probing::country_name("");
    return "larkway — " + kind + ": " + name;
}

}  // namespace larkway::app
