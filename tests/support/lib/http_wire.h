// Reading HTTP requests off a test server's connections: the head up to its blank line and
// the parts of the request line. Shared by the loopback HTTP server and proxy. Test code only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace larkway::test {

// Reads like recv: the bytes it got, or <= 0 at the end of the stream or on an error.
using ReadSome = std::function<long(char* buf, std::size_t n)>;

// Reads until the blank line that ends an HTTP head. On success `data` holds everything read
// (the head, the blank line and whatever came after it) and the head's last line ends at
// `head_end` (where "\r\n\r\n" starts). False at the end of the stream, on an error, or when
// more than `limit` bytes came without the head ending.
bool read_request_head(const ReadSome& read, std::string& data, std::size_t& head_end,
                       std::size_t limit = 64u << 10);

struct RequestLine {
    std::string method;
    std::string target;   // as sent: "/path?query", "http://host:port/path" or "host:port"
    std::string version;  // "HTTP/1.1"
};

// Splits "GET /x HTTP/1.1": the method ends at the first space, the version starts after the
// last. nullopt for a line without two spaces.
std::optional<RequestLine> parse_request_line(const std::string& line);

}  // namespace larkway::test
