// Plain DNS messages for tests: a query for a name's A record, the name a query asks for, an
// answer, and a resolver that only listens (a computer's own resolver in a test, to see what
// reaches it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "socks_wire.h"

namespace larkway::test {

// A query for the A record of `name` (recursion wanted).
std::string dns_query(const std::string& name, uint16_t id = 0x4c57);
// The name a query asks for; empty when it is no message this makes sense of.
std::string dns_queried_name(const std::string& message);
// The answer to `query`: its A question answered with `ipv4` (dotted), anything else with no
// record; `ipv4` empty: no record at all. Empty when the query is malformed.
std::string dns_answer(const std::string& query, const std::string& ipv4);

// A resolver on addr:53 (UDP) that writes down every name asked and answers with no record.
class LoggingResolver {
  public:
    explicit LoggingResolver(const std::string& address, uint16_t port = 53);
    ~LoggingResolver();
    LoggingResolver(const LoggingResolver&) = delete;
    LoggingResolver& operator=(const LoggingResolver&) = delete;

    // Every name asked so far, in order.
    std::vector<std::string> names() const;

  private:
    void serve();

    Fd socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::unique_ptr<SmallThread> thread_;
};

}  // namespace larkway::test
