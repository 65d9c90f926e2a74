// The diagnostic report: one text file (larkway-report.txt in the app folder) with what is
// needed to understand a problem on a user's computer: versions, rights, engine, node cache,
// connection, settings, sources, what survives on this network, and the ends of the logs.
// Secrets (the extension's code, WireGuard keys, node passwords and UUIDs) never enter it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "probing/profile.h"

namespace larkway::app::report {

// Gathers everything, writes the report whole and returns its path. Throws IoError when the
// file cannot be written.
std::filesystem::path build();

namespace detail {

// The profile block: "(статистики пока нет)" without protocol statistics; otherwise each
// kind's rows with at least five tested nodes, at most 12 per kind.
std::string profile_block(const probing::profile::Profile& profile);

// One profile row: "  {key:<14} {alive:>4} / {tested:<5} {rate:>3.0f}%".
std::string profile_row(const probing::profile::SummaryRow& row);

// The text with every secret replaced by "***": the given values wherever they stand, the
// values of "password", "uuid", "private_key", "pre_shared_key" and "token" fields, the user
// part of share links and every UUID.
std::string masked(const std::string& text, const std::vector<std::string>& secrets);

}  // namespace detail
}  // namespace larkway::app::report
