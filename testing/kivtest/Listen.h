// Starting an in-process cpp-httplib server, plain or TLS, the one way the
// test servers share.
#ifndef KIVTEST_LISTEN_H
#define KIVTEST_LISTEN_H

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace kivtest {

// Debian builds cpp-httplib with a listen backlog of 5: a test that opens a
// few hundred connections at once would see SYNs dropped and retried for
// seconds. Linux lets listen() be called again on a listening socket to
// change its backlog, so find the server's socket by its port and do that.
inline void RaiseBacklog(int port, int backlog = 512) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
            continue;
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
            ::listen(fd, backlog);
            return;
        }
    }
}

// Returns once the server has answered one connection. cpp-httplib reports
// itself running before it has started its pool of worker threads; the
// answer shows the pool is there, so tests that count the process's threads
// see a settled number.
inline void WaitUntilServing(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        static const char kRequest[] = "GET /kivtest-ready HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Connection: close\r\n\r\n";
        if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) {
            char buffer[512];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
    }
    ::close(fd);
}

// Binds `server` to 127.0.0.1 on a port of the system's choosing and runs
// its loop on `thread`; returns the port once the loop runs. The socket
// accepts connections at once, but stop() does nothing until the loop has
// started, so returning earlier could leave a destructor hanging.
inline int ListenInBackground(httplib::Server& server, std::thread& thread,
                              std::atomic<bool>& listenReturned, const std::string& who) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) throw std::runtime_error(who + ": cannot bind 127.0.0.1");
    RaiseBacklog(port);
    thread = std::thread([&server, &listenReturned] {
        server.listen_after_bind();
        listenReturned = true;
    });
    while (!server.is_running()) {
        if (listenReturned) {
            thread.join();
            throw std::runtime_error(who + ": listen failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WaitUntilServing(port);
    return port;
}

}  // namespace kivtest

#endif
