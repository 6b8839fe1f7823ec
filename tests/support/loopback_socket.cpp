/*
 * Wraps blocking TCP calls for a server bound to the loopback interface. A listener comes from
 * listen_on_loopback(), feeds accept_connection(), and is woken by stop_listening() before
 * close_listener() gives its descriptor back. Connections end in two steps as well: interrupt()
 * only wakes the thread using one, so the descriptor number cannot be reused under that thread
 * before it closes it. No state is kept here; the caller holds the descriptors.
 */
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quor::test::sockets {

Socket listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("FaultHttpServer: socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() below reads the choice back into the same
  // structure.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("FaultHttpServer: cannot listen: ") +
                             std::strerror(error));
  }
  port = ntohs(address.sin_port);
  return fd;
}

Socket accept_connection(Socket listener) {
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// shutdown() wakes a thread blocked in accept() on Linux; the socket stays for close_listener().
void stop_listening(Socket listener) { ::shutdown(static_cast<int>(listener), SHUT_RDWR); }

void close_listener(Socket listener) { ::close(static_cast<int>(listener)); }

long long send_some(Socket socket, const char* data, std::size_t length) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error return. Fewer bytes than asked
    // may go out, so the caller has to continue from the returned count.
    const ssize_t sent = ::send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent;
  }
}

long long receive_some(Socket socket, char* buffer, std::size_t length) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(socket), buffer, length, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

void interrupt(Socket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void shut_down(Socket socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

void close_socket(Socket socket) { ::close(static_cast<int>(socket)); }

}  // namespace quor::test::sockets
