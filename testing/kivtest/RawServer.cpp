/*
 * Runs a loopback TCP server on its own thread that reads raw HTTP request heads, records each
 * one, and answers only as its Behaviour says. The constructor binds, listens and opens a wake
 * pipe before starting Run. The destructor writes one byte into that pipe, which ends both Run's
 * poll loop and any wait in WriteAll, and then joins. Run polls the pipe, the listener and every
 * connection. OnReadable splits each stream into heads, skips their Content-Length bodies, and for
 * Script sends the fixed bytes through WriteAll. Recorded heads are shared with Requests() under
 * mutex_.
 */
#include "kivtest/RawServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <stdexcept>

namespace kivtest {

// Parse state of one accepted socket, owned and touched only by the Run thread.
struct RawServer::Connection {
    int fd = -1;
    std::string pending;       // bytes of a head not yet complete
    std::size_t bodyLeft = 0;  // body bytes of the last head still to skip
    bool finished = false;     // answered and shut for writing: only drain
};

namespace {

// Binds a TCP socket to 127.0.0.1 on a port the OS chooses.
int BindLoopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("kivtest: socket() failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("kivtest: cannot bind 127.0.0.1");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

std::string LoopbackUrl(int port, const std::string& path) {
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    if (path.empty() || path[0] != '/') {
        url += '/';
    }
    return url + path;
}

// Matches the header name in any case on a lowercased copy, whose offsets equal those of head. The
// leading CRLF means only a header line can match, never the request line. strtoull skips spaces
// after the colon, so "Content-Length: 5" gives 5; an absent or non-numeric value gives 0.
std::size_t ContentLength(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(
        std::strtoull(head.c_str() + at + sizeof("\r\ncontent-length:") - 1, nullptr, 10));
}

}  // namespace

RawServer::RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listenFd_ = BindLoopback(&port_);
    int pipeFds[2];
    if (::listen(listenFd_, 128) != 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("kivtest::RawServer: cannot listen");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // The thread starts last, so the listening socket and both pipe ends are set before Run reads
    // them.
    thread_ = std::thread([this] { Run(); });
}

RawServer::~RawServer() {
    char byte = 0;
    // The byte is never read, so the pipe stays readable and every later poll on it returns at
    // once.
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
    // The descriptors are closed only after the join, because Run and WriteAll use them until
    // then.
    thread_.join();
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::string RawServer::Url(const std::string& path) const { return LoopbackUrl(port_, path); }

std::vector<std::string> RawServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void RawServer::Run() {
    // Connections live only on this thread; std::list keeps references
    // stable while entries are erased.
    std::list<Connection> conns;
    // The poll set is rebuilt on each pass: index 0 is the wake pipe, 1 the listener, and 2 onward
    // the connections in list order.
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (const Connection& conn : conns) {
            // NeverRead still watches for errors and hang-ups (always
            // reported), so a dead peer does not leave poll spinning.
            short events = behaviour_.kind == Behaviour::Kind::NeverRead ? 0 : POLLIN;
            fds.push_back({conn.fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        // i advances for every entry, kept or erased, so it stays paired with the fds built before
        // poll.
        std::size_t i = 2;
        for (auto it = conns.begin(); it != conns.end(); ++i) {
            short revents = fds[i].revents;
            bool keep = true;
            if (revents & POLLIN) {
                keep = OnReadable(*it);
            } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
                keep = false;
            }
            if (keep) {
                ++it;
            } else {
                ::close(it->fd);
                it = conns.erase(it);
            }
        }
        // New connections join only after the walk above, so they cannot shift its indexes. One
        // accept per pass is enough, since a further waiting client keeps the listener readable.
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++accepted_;
                conns.push_back(Connection{fd, {}, 0, false});
            }
        }
    }
    for (Connection& conn : conns) {
        ::close(conn.fd);
    }
}

// Returns false when Run should close the socket: on a peer close (recv gives 0), on an error, or
// when the answer cannot be sent.
bool RawServer::OnReadable(Connection& conn) {
    char buf[16384];
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    // After an answer with closeAfter, incoming bytes are read and thrown away until the client
    // closes.
    if (conn.finished) {
        return true;
    }
    conn.pending.append(buf, static_cast<std::size_t>(n));
    // Body bytes are skipped before the next head is searched for. With Content-Length 10 and 4
    // bytes already here, 4 are dropped, bodyLeft becomes 6, and the next 6 bytes are dropped on a
    // later read.
    for (;;) {
        std::size_t skip = std::min(conn.bodyLeft, conn.pending.size());
        conn.pending.erase(0, skip);
        conn.bodyLeft -= skip;
        if (conn.bodyLeft > 0) {
            return true;
        }
        std::size_t end = conn.pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            return true;
        }
        std::string head = conn.pending.substr(0, end + 4);
        conn.pending.erase(0, end + 4);
        conn.bodyLeft = ContentLength(head);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(head);
        }
        // Any kind other than Script records heads and never answers.
        if (behaviour_.kind != Behaviour::Kind::Script) {
            continue;
        }
        // Each complete head gets the whole scripted answer, so pipelined requests get one copy
        // each unless closeAfter stops after the first.
        if (!WriteAll(conn.fd, behaviour_.bytes)) {
            return false;
        }
        if (behaviour_.closeAfter) {
            // Closing with request bytes still unread would send a reset
            // that can destroy the answer in flight; shut the write side
            // and drain until the client closes instead.
            ::shutdown(conn.fd, SHUT_WR);
            conn.finished = true;
            return true;
        }
    }
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Returns false on a
// wake, an error, or a failed send.
bool RawServer::WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Wait with the wake pipe too, so a client that stops reading
        // cannot hold up the destructor.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (fds[1].revents != 0) {
            return false;
        }
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The port was free a moment ago and nothing here listens on it any more, so a connection to it is
// refused.
std::string RefusedUrl(const std::string& path) {
    int port = 0;
    int fd = BindLoopback(&port);
    ::close(fd);
    return LoopbackUrl(port, path);
}

}  // namespace kivtest
