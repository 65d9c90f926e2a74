#include "http_wire.h"

namespace larkway::test {

bool read_request_head(const ReadSome& read, std::string& data, std::size_t& head_end,
                       std::size_t limit) {
    char buf[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > limit) return false;
        long got = read(buf, sizeof buf);
        if (got <= 0) return false;
        data.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<RequestLine> parse_request_line(const std::string& line) {
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    return RequestLine{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1),
                       line.substr(sp2 + 1)};
}

}  // namespace larkway::test
