#include "sources/fetchers.h"
#include "core/text.h"

#if __has_include(<iconv.h>)
#include <iconv.h>
#define LARKWAY_HAVE_ICONV 1
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <semaphore>
#include <unordered_set>

#include "core/concurrency.h"
#include "core/errors.h"
#include "core/files.h"
#include "net/net.h"
#include "sources/parsers.h"

namespace larkway::sources {

namespace fs = std::filesystem;

const std::vector<std::string> DEFAULT_SOURCES = {
    "https://raw.githubusercontent.com/barry-far/V2ray-Config/main/All_Configs_Sub.txt",
    "https://raw.githubusercontent.com/barry-far/V2ray-Config/main/Splitted-By-Protocol/ss.txt",
    "https://raw.githubusercontent.com/Epodonios/v2ray-configs/main/Splitted-By-Protocol/vless.txt",
    "https://raw.githubusercontent.com/ebrasha/free-v2ray-public-list/main/"
    "V2Ray-Config-By-EbraSha.txt",
    "https://raw.githubusercontent.com/ALIILAPRO/v2rayNG-Config/main/sub.txt",
    "https://raw.githubusercontent.com/Pawdroid/Free-servers/main/sub",
    "https://raw.githubusercontent.com/ermaozi/get_subscribe/main/subscribe/v2ray.txt",
    "https://raw.githubusercontent.com/igareck/vpn-configs-for-russia/main/BLACK_VLESS_RUS.txt",
    "https://raw.githubusercontent.com/igareck/vpn-configs-for-russia/main/WHITE-CIDR-RU-all.txt",
    "https://raw.githubusercontent.com/zieng2/wl/main/vless_universal.txt",
    "https://raw.githubusercontent.com/wlunlocker/vpn-configs/main/whitelist_all.txt",
    "https://raw.githubusercontent.com/AvenCores/goida-vpn-configs/main/githubmirror/26.txt",
    "https://raw.githubusercontent.com/whoahaow/rjsxrd/main/githubmirror/bypass/bypass-all.txt",
    "https://raw.githubusercontent.com/sakha1370/OpenRay/main/output/all_valid_proxies.txt",
};

const std::vector<std::string> RETIRED_SOURCES = {
    "https://raw.githubusercontent.com/barry-far/V2ray-Configs/main/All_Configs_Sub.txt",
    "https://raw.githubusercontent.com/freefq/free/master/v2",
    "https://raw.githubusercontent.com/tbbatbb/Proxy/master/dist/v2ray.config.txt",
    "https://raw.githubusercontent.com/alanbobs999/TopFreeProxies/master/Eternity",
    "https://raw.githubusercontent.com/zieng2/wl/main/vless.txt",
    "https://raw.githubusercontent.com/V2RayRoot/V2RayConfig/main/Config/vless.txt",
    "https://raw.githubusercontent.com/ByeWhiteLists/ByeWhiteLists2/main/ByeWhiteLists2.txt",
};

namespace {

std::string trim(const std::string& s) {
    return std::string(text::trim(s));
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    for (const auto& item : list)
        if (item == value) return true;
    return false;
}

// Lines of a text file without their ends ("\n" or "\r\n"); a final line end adds no line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

const char REPLACEMENT[] = "\xEF\xBF\xBD";

// Valid UTF-8 kept as it is; each maximal invalid subpart becomes one U+FFFD.
std::string sanitize_utf8(const std::string& in, bool* had_invalid = nullptr) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // j ends at the first byte that breaks the sequence: the maximal invalid subpart
        // s[i, j) becomes one replacement and the breaking byte starts the next round.
        std::size_t j = i + 1;
        bool good = len > 0;
        for (int k = 1; good && k < len; ++k) {
            unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
            if (j >= n || s[j] < lo_k || s[j] > hi_k)
                good = false;
            else
                ++j;
        }
        if (good) {
            out.append(in, i, j - i);
        } else {
            if (had_invalid) *had_invalid = true;
            out += REPLACEMENT;
        }
        i = j;
    }
    return out;
}

std::string charset_of(const std::string& content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string::npos) {
        std::size_t next = content_type.find(';', pos + 1);
        std::string param = trim(content_type.substr(
            pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        auto eq = param.find('=');
        if (eq != std::string::npos && text::lower(trim(param.substr(0, eq))) == "charset") {
            std::string value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return text::lower(trim(value));
        }
        pos = next;
    }
    return {};
}

// Bytes in `charset` to UTF-8 through iconv; nothing when iconv does not know the charset.
std::optional<std::string> convert(const std::string& body, const std::string& charset) {
#ifndef LARKWAY_HAVE_ICONV
    // A system without iconv reads every list as UTF-8.
    (void)body;
    (void)charset;
    return std::nullopt;
#else
    // A '/' would let the server append iconv options ("//IGNORE") to our conversion.
    if (charset.find('/') != std::string::npos) return std::nullopt;
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string chunk(16384, '\0');
    char* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    bool done = false;
    while (!done) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        std::size_t rc = in_left > 0 ? iconv(cd, &in, &in_left, &dst, &dst_left)
                                     : iconv(cd, nullptr, nullptr, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1)) {
            if (in_left == 0) {
                // Flush any shift state, then stop.
                dst = chunk.data();
                dst_left = chunk.size();
                iconv(cd, nullptr, nullptr, &dst, &dst_left);
                out.append(chunk.data(), chunk.size() - dst_left);
                done = true;
            }
            continue;
        }
        if (errno == E2BIG) continue;
        out += REPLACEMENT;  // EILSEQ: a bad byte; EINVAL: a sequence cut at the end
        if (errno == EINVAL || in_left <= 1) {
            done = true;
        } else {
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return sanitize_utf8(out);
#endif
}

net::Request list_request(const std::string& url, double timeout) {
    net::Request request;
    request.url = url;
    request.headers.emplace_back("User-Agent", UA);
    request.timeout = timeout;
    request.follow_redirects = true;
    request.verify_tls = true;
    request.max_body = LIST_MAX_BYTES;
    return request;
}

std::string too_long_text() {
    return std::string(net::failure_name(net::Failure::size)) + ": список больше " +
           std::to_string(LIST_MAX_BYTES >> 20) + " МБ";
}

// The places for lists longer than SMALL_LIST_BYTES. A list that holds one never waits for
// anything else, so every wait for a place ends.
class ListMemory {
  public:
    std::counting_semaphore<LARGE_LIST_SLOTS> large{LARGE_LIST_SLOTS};
};

// One list's body, collected within the memory rules of ListMemory.
class ListBody {
  public:
    ListBody(ListMemory& memory, double timeout)
        : memory_(memory),
          deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout))) {}
    ~ListBody() {
        if (large_) memory_.large.release();
    }
    ListBody(const ListBody&) = delete;
    ListBody& operator=(const ListBody&) = delete;

    bool append(const char* data, std::size_t size) {
        if (size > LIST_MAX_BYTES - text_.size()) {
            too_long_ = true;
            return false;
        }
        if (!large_ && text_.size() + size > SMALL_LIST_BYTES) {
            if (!memory_.large.try_acquire_until(deadline_)) {
                waited_out_ = true;
                return false;
            }
            large_ = true;
        }
        text_.append(data, size);
        return true;
    }
    // The error of a transfer this body stopped, or empty.
    std::string stop_reason() const {
        if (too_long_) return too_long_text();
        if (waited_out_)
            return std::string(net::failure_name(net::Failure::timeout)) +
                   ": нет памяти для длинного списка";
        return {};
    }
    std::string& text() { return text_; }

  private:
    ListMemory& memory_;
    std::chrono::steady_clock::time_point deadline_;
    std::string text_;
    bool large_ = false, too_long_ = false, waited_out_ = false;
};

// The decoded text of a response, or the error text.
std::pair<std::string, std::string> text_of(const net::Response& response) {
    if (!response.ok()) {
        if (response.failure == net::Failure::size) return {{}, too_long_text()};
        return {{}, response.failure_text()};
    }
    if (response.status >= 400) return {{}, "http: HTTP " + std::to_string(response.status)};
    return {decode_body(response.body, response.header("Content-Type")), {}};
}

FetchedList fetch_within(net::Client& client, const std::string& url, double timeout,
                         ListMemory& memory, const std::stop_token& stop = {}) {
    FetchedList list;
    list.url = url;
    try {
        ListBody body(memory, timeout);
        net::Request request = list_request(url, timeout);
        request.stop = stop;
        request.sink = [&body](const char* data, std::size_t size) {
            return body.append(data, size);
        };
        net::Response response = client.perform(request);
        if (std::string reason = body.stop_reason(); !reason.empty()) {
            list.error = std::move(reason);
            return list;
        }
        response.body = std::move(body.text());
        auto [text, error] = text_of(response);
        response.body = {};
        if (!error.empty()) {
            list.error = std::move(error);
            return list;
        }
        list.nodes = parse_blob(text, url, &list.skipped);
    } catch (const std::exception& e) {
        list.nodes.clear();
        list.skipped = {};
        list.error = error_text(e);
    }
    return list;
}

}  // namespace

std::string decode_body(const std::string& body, const std::string& content_type) {
    std::string charset = charset_of(content_type);
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto text = convert(body, charset)) return *text;
    }
    return sanitize_utf8(body);
}

std::vector<std::string> load_sources(const fs::path& path,
                                      const std::vector<std::string>& defaults) {
    std::error_code ec;
    bool present = fs::exists(path, ec);
    if (ec) throw IoError(files::path_text(path) + ": " + ec.message());
    if (!present) {
        if (path.has_parent_path()) {
            fs::create_directories(path.parent_path(), ec);
            if (ec) throw IoError(files::path_text(path.parent_path()) + ": " + ec.message());
        }
        std::string text = std::string(SOURCES_HEADER) + "\n";
        for (const auto& url : defaults) text += url + "\n";
        files::write_atomic(path, text);
    }
    std::string text = files::strip_bom(files::read_or_throw(path));
    bool invalid = false;
    sanitize_utf8(text, &invalid);
    if (invalid) throw IoError(files::path_text(path) + ": файл не в UTF-8");
    std::vector<std::string> urls;
    for (const auto& line : split_lines(text)) {
        std::string url = trim(line);
        if (url.empty() || url.front() == '#') continue;
        urls.push_back(std::move(url));
    }
    return urls;
}

std::pair<std::vector<std::string>, std::vector<std::string>> sync_defaults(
    const fs::path& path, const std::vector<std::string>& defaults,
    const std::vector<std::string>& retired) {
    std::vector<std::string> urls = load_sources(path, defaults);
    std::vector<std::string> added, removed;
    for (const auto& url : urls)
        if (contains(retired, url)) removed.push_back(url);
    for (const auto& url : defaults)
        if (!contains(urls, url) && !contains(added, url)) added.push_back(url);
    if (added.empty() && removed.empty()) return {};

    std::string text;
    for (const auto& line : split_lines(files::strip_bom(files::read_or_throw(path)))) {
        if (contains(retired, trim(line))) continue;
        text += line + "\n";
    }
    for (const auto& url : added) text += url + "\n";
    files::write_atomic(path, text);
    return {std::move(added), std::move(removed)};
}

Json FetchEntry::to_dict() const {
    Json entry = Json::object();
    entry["url"] = url;
    entry["count"] = count;
    entry["error"] = error;
    return entry;
}

FetchedList fetch_list(net::Client& client, const std::string& url, double timeout) {
    ListMemory memory;
    return fetch_within(client, url, timeout, memory);
}

std::string fetch_text(const std::string& url, double timeout) {
    auto [text, error] = text_of(net::perform(list_request(url, timeout)));
    if (!error.empty()) throw IoError(error);
    return text;
}

FetchResult fetch_all(const std::vector<std::string>& urls, double timeout, double deadline,
                      const std::stop_token& stop) {
    FetchResult result;
    if (urls.empty()) return result;
    std::vector<FetchedList> lists(urls.size());
    {
        // A fixed set of workers takes the lists in turn: a sources.txt of 100,000 lines
        // costs time, never 100,000 threads.
        net::Client client(FETCH_CONNECTIONS);
        ListMemory memory;
        std::atomic<std::size_t> next{0};
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(std::max(0.0, deadline)));
        TaskGroup group(SMALL_STACK);
        std::size_t workers = std::min<std::size_t>(urls.size(), FETCH_CONNECTIONS);
        for (std::size_t w = 0; w < workers; ++w) {
            group.spawn([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < urls.size();) {
                    double left =
                        std::chrono::duration<double>(end - std::chrono::steady_clock::now())
                            .count();
                    if (left <= 0.05) {
                        lists[i].url = urls[i];
                        lists[i].error = std::string(net::failure_name(net::Failure::timeout)) +
                                         ": общий срок загрузки списков истёк";
                        continue;
                    }
                    lists[i] = fetch_within(client, urls[i], std::min(timeout, left), memory, stop);
                }
            });
        }
        group.wait();
    }
    std::unordered_set<std::string> seen;
    for (auto& list : lists) {
        result.report.push_back(FetchEntry{list.url, static_cast<int>(list.nodes.size()),
                                           list.error, std::move(list.skipped)});
        for (auto& node : list.nodes) {
            std::string key;
            try {
                key = node.key();
            } catch (const std::exception&) {
                continue;  // an outbound that cannot be keyed cannot be tested either
            }
            if (seen.insert(key).second) result.nodes.push_back(std::move(node));
        }
    }
    return result;
}

}  // namespace larkway::sources
