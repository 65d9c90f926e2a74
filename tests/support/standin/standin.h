// The engine stand-in's parts: checking a configuration document the way the engine does,
// serving a document's inbounds, and the event log that tests read.
#pragma once

#include <optional>
#include <string>

#include "core/json_text.h"

namespace larkway::standin {

// The engine's complaint about a document (the text after "FATAL[0000] "), or nullopt when
// the document would be accepted. `file` is the path named in decode errors.
std::optional<std::string> check_document(const Json& doc, const std::string& file);

// Reads and checks the file; on failure prints the complaint to standard error and returns
// nullopt.
std::optional<Json> load_document(const std::string& file);

// Serves the document until the process is killed. Returns an exit status only on failure.
int run_document(const Json& doc);

// One line to the file named by FAKE_SINGBOX_LOG, when set (appended, one write per line, so
// that several processes can share the file).
void event(const std::string& line);

}  // namespace larkway::standin
