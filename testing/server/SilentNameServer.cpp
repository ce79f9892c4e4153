// kivtest-silent-dns: a name server that takes every query and never
// answers, for tests of a name lookup that hangs. Run inside a private
// network namespace (tests/linux/in-silent-dns-namespace.sh), it brings the
// namespace's loopback up, binds UDP and TCP port 53 on ADDRESS, then runs
// PROGRAM and ends with its exit status. Each query received adds one line
// to the file named by KIV_TEST_SILENT_DNS_LOG (when set), so that a test
// can wait until its lookup has reached the server instead of guessing.
//
//   kivtest-silent-dns ADDRESS -- PROGRAM [ARGS...]
//
// Bound sockets are what keep it silent: to a port where nothing listens the
// kernel would answer at once with "port unreachable", and the lookup would
// fail instead of hanging.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "kivtest-silent-dns: %s: %s\n", what, std::strerror(errno));
    return 2;
}

bool LoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up && (request.ifr_flags & IFF_UP) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

int Bound(int type, const in_addr& address) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    where.sin_addr = address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes queries for as long as the process lives, and answers none. TCP
// connections are accepted and left to hang the same way.
void Swallow(int udp, int tcp, const char* log) {
    std::thread([tcp] {
        for (;;) {
            const int connection = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0 && errno != EINTR) return;
        }
    }).detach();
    char query[4096];
    for (;;) {
        if (::recv(udp, query, sizeof query, 0) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (log == nullptr) continue;
        if (std::FILE* file = std::fopen(log, "a")) {
            std::fputs("query\n", file);
            std::fclose(file);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: %s ADDRESS -- PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    in_addr address{};
    if (::inet_pton(AF_INET, argv[1], &address) != 1) {
        std::fprintf(stderr, "kivtest-silent-dns: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    if (!LoopbackUp()) return Fail("bringing the loopback interface up");
    const int udp = Bound(SOCK_DGRAM, address);
    if (udp < 0) return Fail("binding UDP port 53");
    const int tcp = Bound(SOCK_STREAM, address);
    if (tcp < 0) return Fail("binding TCP port 53");

    const pid_t child = ::fork();
    if (child < 0) return Fail("fork");
    if (child == 0) {
        ::execvp(argv[3], argv + 3);
        std::fprintf(stderr, "kivtest-silent-dns: cannot run %s: %s\n", argv[3], std::strerror(errno));
        ::_exit(127);
    }
    std::thread(Swallow, udp, tcp, std::getenv("KIV_TEST_SILENT_DNS_LOG")).detach();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return Fail("waitpid");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
