/*
 * Flattens the filters' semicolon-separated patterns into one list of extensions, giving up the
 * list as soon as a pattern takes every file.
 */
#include "desktop/file_dialog.h"

#include <algorithm>
#include <string_view>

namespace larkway::desktop {

std::vector<std::string> dialog_extensions(const std::vector<FileFilter>& filters) {
    std::vector<std::string> extensions;
    for (const FileFilter& filter : filters) {
        std::string_view rest = filter.pattern;
        while (!rest.empty()) {
            const size_t end = rest.find(';');
            std::string_view pattern = rest.substr(0, end);
            // Steps past the separator, or empties rest after the last pattern, which ends the
            // loop.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            while (!pattern.empty() && pattern.front() == ' ') pattern.remove_prefix(1);
            while (!pattern.empty() && pattern.back() == ' ') pattern.remove_suffix(1);
            if (pattern.empty()) continue;
            // Extensions gathered so far are dropped too, since an empty list stands for every
            // file.
            if (pattern == "*" || pattern == "*.*") return {};
            // Only "*.ext" names a type; any other pattern cannot be told to the panel.
            if (!pattern.starts_with("*.") ||
                pattern.find_first_of("*?[", 2) != std::string_view::npos)
                continue;
            // Only the leading "*." goes, so "*.tar.gz" gives "tar.gz".
            std::string extension(pattern.substr(2));
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) {
                               return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                           });
            // Searched after lower-casing, so "*.JSON; *.json" gives one "json"; entries keep the
            // order of first appearance.
            if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
                extensions.push_back(std::move(extension));
        }
    }
    // Also empty when no pattern had a usable form.
    return extensions;
}

}  // namespace larkway::desktop
