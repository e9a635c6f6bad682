#pragma once
// For tests of answers written while they are read (long lists, the CSV
// export): many rows in one wallet, a reader that asks and then reads at its
// own pace, and what the database and the service's memory show meanwhile.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "support/database.hpp"

namespace harness {

// Inserts `rows` transactions of type `typeId` into `wallet`, numbered g = 1
// to rows: the SQL expressions over g give each row's id, description and
// amount; the dates run a minute apart from 2024-01-01 00:00 UTC.
inline void insertTransactions(const std::string& url, const std::string& wallet, const std::string& typeId, int rows,
                               const std::string& id, const std::string& description, const std::string& amount) {
    querySql(url,
             "INSERT INTO transactions (id, date_created, date_updated, description, transaction_type_id, wallet_id, "
             "amount, transaction_date) SELECT " +
                 id + ", now(), now(), " + description + ", '" + typeId + "', '" + wallet + "', " + amount +
                 ", timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute' FROM generate_series(1, " +
                 std::to_string(rows) + ") AS g");
}

// Sessions of the database at `url` (the inspecting one left out) inside a
// transaction: a streamed answer holds one while it is read.
inline int openTransactions(const std::string& url) {
    return std::stoi(querySql(url,
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                              "xact_start IS NOT NULL AND pid <> pg_backend_pid()")
                         .at(0, 0));
}

// Ends those sessions; answers how many there were.
inline size_t terminateOpenTransactions(const std::string& url) {
    return querySql(url,
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "xact_start IS NOT NULL AND pid <> pg_backend_pid()")
        .size();
}

// A blocking loopback connection to `port` that has sent `request` and read
// nothing yet; `receiveBuffer` bytes of kernel buffer (0: the default), so
// that a reader that does not read holds the writer back soon. Reads give
// up after 20 s.
inline detail::Fd sendOnly(int port, const std::string& request, int receiveBuffer = 0) {
    detail::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer) ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw detail::sysFailure("connect");
    if (!detail::sendAll(s.fd, request, detail::Clock::now() + std::chrono::seconds(20)))
        throw detail::failure("could not send the request");
    return s;
}

// Reads until `n` bytes are in `into` or the connection ends.
inline void readUpTo(int fd, std::string& into, size_t n) {
    char buf[65536];
    while (into.size() < n) {
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - into.size()), 0);
        if (got <= 0) return;
        into.append(buf, static_cast<size_t>(got));
    }
}

// Resident memory of process `pid` in KiB, -1 when unknown.
inline long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace harness
