// `larkway nodes FILE|URL…`: the nodes of subscription texts, one JSON line per node on
// standard output and a count of what was read and skipped on standard error. URLs are
// downloaded together, as a scan does, with a report line per list.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/models.h"
#include "sources/fetchers.h"
#include "sources/parsers.h"

namespace larkway::cli {
namespace {

constexpr const char* USAGE = "использование: larkway nodes ФАЙЛ|URL… (\"-\" — стандартный ввод)";

bool is_url(const std::string& arg) {
    return arg.rfind("http://", 0) == 0 || arg.rfind("https://", 0) == 0;
}

// The text of one subscription named on the command line; "-" is standard input. Throws
// IoError when it cannot be read.
std::string read_subscription(const std::string& arg) {
    // A subscription read here is held to the size of a downloaded one: `nodes /dev/zero`
    // ends with an error instead of filling the memory.
    if (arg == "-")
        return files::read_stream_or_throw(stdin, "стандартный ввод", sources::LIST_MAX_BYTES);
    // The argument is UTF-8 text; on Windows a path built from it as it is would be read in
    // the ANSI code page.
    const std::filesystem::path path = files::path_from_text(arg);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw IoError("не прочитать " + arg + ": это папка, а не файл");
    return files::read_or_throw(path, sources::LIST_MAX_BYTES);
}

// One node as a JSON line; the key order is fixed so the output can be compared and grepped.
std::string node_line(const Node& node) {
    Json j = Json::object();
    j["key"] = node.key();
    j["name"] = node.name;
    j["protocol"] = node.protocol;
    j["server"] = node.server;
    j["port"] = node.port;
    j["protection"] = node.protection();
    j["security"] = node.security();
    j["transport"] = node.transport();
    j["outbound"] = node.outbound;
    return shown_json(json_text::spaced(j));
}

struct Counts {
    size_t lines = 0;
    size_t nodes = 0;
    sources::SkippedLinks skipped;
};

// Parses one subscription text and prints its nodes.
void print_nodes(std::string_view text, const std::string& source, Counts& counts) {
    for (const std::string& line : sources::blob_lines(text)) {
        // Only lines that hold a link count as skipped when they give no node: a list's
        // separators and leftovers ("=====", conflict markers) are not lost links.
        if (line.find("://") == std::string::npos) continue;
        ++counts.lines;
        sources::LinkOutcome outcome = sources::parse_link(line, source);
        if (outcome.node) {
            ++counts.nodes;
            std::cout << node_line(*outcome.node) << '\n';
        } else {
            counts.skipped.add(outcome.why);
        }
    }
}

// The skipped links by reason, most frequent first, each with a few of what its links held:
// "  3 — транспорт не поддерживается: xhttp, kcp".
void print_skipped(const sources::SkippedLinks& skipped) {
    if (skipped.total() == 0) return;
    std::cerr << "пропущено по причинам:\n";
    for (const auto& reason : skipped.by_count()) {
        std::cerr << "  " << reason.count << " — " << shown(reason.reason);
        for (size_t i = 0; i < reason.details.size(); ++i)
            std::cerr << (i == 0 ? ": " : ", ") << shown(reason.details[i]);
        if (reason.more_details) std::cerr << ", …";
        std::cerr << "\n";
    }
}

}  // namespace

int cmd_nodes(const Args& args) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        (args.empty() ? std::cerr : std::cout) << USAGE << "\n";
        return args.empty() ? 2 : 0;
    }
    Counts counts;
    int failed = 0;
    std::vector<std::string> urls;
    for (const std::string& arg : args) {
        if (is_url(arg)) {
            urls.push_back(arg);
            continue;
        }
        std::string text;
        try {
            text = read_subscription(arg);
        } catch (const std::exception& e) {
            std::cerr << "ошибка: " << shown(e.what()) << "\n";
            ++failed;
            continue;
        }
        print_nodes(text, arg == "-" ? std::string() : arg, counts);
    }
    if (!urls.empty()) {
        // Lists are fetched all at once and merged without duplicates, as in a scan.
        std::cerr << "качаю " << urls.size() << " списков узлов...\n";
        sources::FetchResult fetched = sources::fetch_all(urls);
        for (const Node& node : fetched.nodes) std::cout << node_line(node) << '\n';
        counts.nodes += fetched.nodes.size();
        counts.lines += fetched.nodes.size();
        for (const auto& entry : fetched.report) {
            counts.lines += entry.skipped.total();
            counts.skipped.merge(entry.skipped);
            if (entry.error.empty()) {
                std::cerr << "источник: " << entry.count << " узлов из " << shown(entry.url)
                          << "\n";
            } else {
                std::cerr << "источник недоступен: " << shown(entry.url) << " — "
                          << shown(entry.error) << "\n";
                ++failed;
            }
        }
    }
    std::cout.flush();
    std::cerr << "строк со ссылками: " << counts.lines << ", узлов: " << counts.nodes
              << ", пропущено: " << counts.lines - counts.nodes << "\n";
    print_skipped(counts.skipped);
    if (failed) {
        std::cerr << "не прочитано списков: " << failed
                  << " — проверьте путь, права доступа или сеть\n";
        return 1;
    }
    return 0;
}

}  // namespace larkway::cli
