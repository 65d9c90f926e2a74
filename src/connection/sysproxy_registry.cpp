#include "connection/sysproxy_registry.h"

#include <charconv>
#include <string>
#include <vector>

#include "connection/sysproxy.h"
#include "core/logs.h"

namespace larkway::connection::sysproxy::registry {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

const logs::Logger& log() {
    return logs::get("sysproxy");
}

std::uint32_t read_u32(const std::string& bytes, size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

void put_u32(std::string& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

void write_u32(std::string& bytes, size_t at, std::uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}

std::string hex_of(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 0xf]);
    }
    return out;
}

std::optional<std::string> bytes_of_hex(const std::string& hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

// The flags of a blob, read where they are even when the rest does not parse.
std::optional<std::uint32_t> flags_of(const std::string& bytes) {
    if (bytes.size() < 12) return std::nullopt;
    return read_u32(bytes, 8);
}

bool automatic_on(const std::string& bytes) {
    std::optional<std::uint32_t> flags = flags_of(bytes);
    return flags && (*flags & (FLAG_SCRIPT | FLAG_DETECT)) != 0;
}

bool listed(const Json& previous, const char* name) {
    auto it = previous.find("absent");
    if (it == previous.end() || !it->is_array()) return false;
    for (const Json& item : *it)
        if (item == name) return true;
    return false;
}

// The user's blob with its automatic flags and script, and the manual part (its flag and
// texts) as the saved one had it: the system's dialog writes this program's proxy into the blob
// along with the user's choice. Unreadable bytes stay as the user's are.
std::string theirs_with_manual_of(const std::string& now, const std::string& saved) {
    std::optional<ConnectionBlob> theirs = parse_blob(now), before = parse_blob(saved);
    if (!theirs || !before) return now;
    const std::uint32_t automatic = FLAG_SCRIPT | FLAG_DETECT;
    theirs->flags = (theirs->flags & automatic) | (before->flags & ~automatic);
    theirs->proxy = before->proxy;
    theirs->bypass = before->bypass;
    theirs->counter += 1;
    return blob_bytes(*theirs);
}

// The setup script's address and the blob as the snapshot has them, unless the user turned
// an automatic setting on while this program's proxy was set: theirs stays.
void restore_automatic(Store& store, const Json& previous) {
    if (auto it = previous.find(SCRIPT_URL); it != previous.end() && it->is_string()) {
        std::optional<std::string> now = store.get_text(SCRIPT_URL);
        if (now && !now->empty() && *now != it->get<std::string>())
            log().info("адрес сценария настройки прокси задали, пока было подключено, — оставляю");
        else if (listed(previous, SCRIPT_URL))
            store.remove(SCRIPT_URL);
        else
            store.set_text(SCRIPT_URL, it->get<std::string>());
    }
    auto it = previous.find(CONNECTION_BLOB);
    if (it == previous.end() || !it->is_string() || listed(previous, CONNECTION_BLOB)) return;
    std::optional<std::string> saved = bytes_of_hex(it->get<std::string>());
    if (!saved) return;  // not written by this program: nothing to give back
    std::optional<std::string> now = store.get_binary(CONNECTION_BLOB);
    if (now && *now != *saved && automatic_on(*now)) {
        log().info("автоматическую настройку прокси включили, пока было подключено, — оставляю");
        store.set_binary(CONNECTION_BLOB, theirs_with_manual_of(*now, *saved));
        return;
    }
    if (now != saved) store.set_binary(CONNECTION_BLOB, *saved);
}

}  // namespace

std::string default_bypass() {
    std::string text = "localhost;127.*;10.*";
    for (int i = 16; i <= 31; ++i) text += ";172." + std::to_string(i) + ".*";
    return text + ";192.168.*;<local>";
}

std::optional<int> local_target_of(const std::string& proxy_server) {
    std::string_view rest = proxy_server;
    while (!rest.empty()) {
        size_t end = 0;
        while (end < rest.size() && rest[end] != ';' && !is_blank(rest[end])) ++end;
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        if (part.empty()) continue;
        if (size_t eq = part.find('='); eq != std::string_view::npos) part.remove_prefix(eq + 1);
        size_t colon = part.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string_view host = part.substr(0, colon), port = part.substr(colon + 1);
        while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
        while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
        if (!is_local_host(std::string(host)) || port.empty() ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        int value = 0;
        auto [p, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error == std::errc() && p == port.data() + port.size()) return value;
    }
    return std::nullopt;
}

std::optional<ConnectionBlob> parse_blob(const std::string& bytes) {
    if (bytes.size() < 12) return std::nullopt;
    ConnectionBlob blob;
    blob.version = read_u32(bytes, 0);
    blob.counter = read_u32(bytes, 4);
    blob.flags = read_u32(bytes, 8);
    size_t at = 12;
    for (std::string* text : {&blob.proxy, &blob.bypass, &blob.script}) {
        if (bytes.size() - at < 4) return std::nullopt;
        const std::uint32_t size = read_u32(bytes, at);
        at += 4;
        if (size > bytes.size() - at) return std::nullopt;
        *text = bytes.substr(at, size);
        at += size;
    }
    blob.rest = bytes.substr(at);
    return blob;
}

std::string blob_bytes(const ConnectionBlob& blob) {
    std::string out;
    put_u32(out, blob.version);
    put_u32(out, blob.counter);
    put_u32(out, blob.flags);
    for (const std::string* text : {&blob.proxy, &blob.bypass, &blob.script}) {
        put_u32(out, static_cast<std::uint32_t>(text->size()));
        out += *text;
    }
    return out + blob.rest;
}

std::string blob_through(const std::string& bytes, const std::string& server,
                         const std::string& bypass) {
    if (std::optional<ConnectionBlob> blob = parse_blob(bytes)) {
        blob->counter += 1;
        blob->flags = (blob->flags & ~(FLAG_SCRIPT | FLAG_DETECT)) | FLAG_DIRECT | FLAG_PROXY;
        blob->proxy = server;
        blob->bypass = bypass;
        return blob_bytes(*blob);
    }
    std::string out = bytes;
    if (std::optional<std::uint32_t> flags = flags_of(out)) {
        write_u32(out, 4, read_u32(out, 4) + 1);
        write_u32(out, 8, *flags & ~(FLAG_SCRIPT | FLAG_DETECT));
    }
    return out;
}

Json snapshot(Store& store) {
    Json snap = Json::object();
    snap["ProxyEnable"] = store.get_dword("ProxyEnable").value_or(0) != 0 ? 1 : 0;
    snap["ProxyServer"] = store.get_text("ProxyServer").value_or("");
    snap["ProxyOverride"] = store.get_text("ProxyOverride").value_or("");
    Json absent = Json::array();
    if (!store.get_dword("ProxyEnable")) absent.push_back("ProxyEnable");
    for (const char* name : {"ProxyServer", "ProxyOverride"})
        if (!store.get_text(name)) absent.push_back(name);
    std::optional<std::string> script = store.get_text(SCRIPT_URL);
    snap[SCRIPT_URL] = script.value_or("");
    if (!script) absent.push_back(SCRIPT_URL);
    std::optional<std::string> blob = store.get_binary(CONNECTION_BLOB);
    snap[CONNECTION_BLOB] = hex_of(blob.value_or(""));
    if (!blob) absent.push_back(CONNECTION_BLOB);
    if (!absent.empty()) snap["absent"] = std::move(absent);
    return snap;
}

std::optional<int> local_target(Store& store) {
    Json snap = snapshot(store);
    if (snap["ProxyEnable"] == 0) return std::nullopt;
    return local_target_of(snap["ProxyServer"].get<std::string>());
}

Json enable(Store& store, const std::string& host, int port, const std::string& bypass) {
    Json before = snapshot(store);
    const std::string server = host + ":" + std::to_string(port);
    store.set_dword("ProxyEnable", 1);
    store.set_text("ProxyServer", server);
    store.set_text("ProxyOverride", bypass);
    // A setup script or automatic detection would stay in charge of the manual proxy: while
    // connected both are off, and only the blob's own texts follow the manual values.
    if (store.get_text(SCRIPT_URL)) store.remove(SCRIPT_URL);
    if (std::optional<std::string> blob = store.get_binary(CONNECTION_BLOB))
        store.set_binary(CONNECTION_BLOB, blob_through(*blob, server, bypass));
    store.notify();
    return before;
}

void restore(Store& store, const Json& previous) {
    auto number = [&](const char* key) -> std::uint32_t {
        if (!previous.is_object()) return 0;
        auto it = previous.find(key);
        return it != previous.end() && it->is_number_integer() && it->get<long long>() != 0 ? 1 : 0;
    };
    auto text = [&](const char* key) -> std::string {
        if (!previous.is_object()) return {};
        auto it = previous.find(key);
        return it != previous.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Values the snapshot says were not there go again (a snapshot from before it said so,
    // or none at all, leaves every value written).
    std::vector<std::string> absent;
    if (previous.is_object()) {
        auto it = previous.find("absent");
        if (it != previous.end() && it->is_array())
            for (const Json& name : *it)
                if (name == "ProxyEnable" || name == "ProxyServer" || name == "ProxyOverride")
                    absent.push_back(name.get<std::string>());
    }
    store.set_dword("ProxyEnable", number("ProxyEnable"));
    store.set_text("ProxyServer", text("ProxyServer"));
    store.set_text("ProxyOverride", text("ProxyOverride"));
    for (const std::string& name : absent) store.remove(name);
    if (previous.is_object()) restore_automatic(store, previous);
    store.notify();
}

Json carry(Store& store, const Json& previous) {
    if (!previous.is_object()) return previous;
    Json out = previous;
    auto drop_absent = [&](const char* name) {
        auto it = out.find("absent");
        if (it == out.end() || !it->is_array()) return;
        Json kept = Json::array();
        for (const Json& item : *it)
            if (item != name) kept.push_back(item);
        *it = std::move(kept);
    };
    if (auto it = previous.find(SCRIPT_URL); it != previous.end() && it->is_string()) {
        std::optional<std::string> now = store.get_text(SCRIPT_URL);
        if (now && !now->empty()) {
            out[SCRIPT_URL] = *now;
            drop_absent(SCRIPT_URL);
        }
    }
    auto it = previous.find(CONNECTION_BLOB);
    if (it == previous.end() || !it->is_string() || listed(previous, CONNECTION_BLOB)) return out;
    std::optional<std::string> saved = bytes_of_hex(it->get<std::string>());
    std::optional<std::string> now = store.get_binary(CONNECTION_BLOB);
    if (saved && now && *now != *saved && automatic_on(*now))
        out[CONNECTION_BLOB] = hex_of(theirs_with_manual_of(*now, *saved));
    return out;
}

}  // namespace larkway::connection::sysproxy::registry
