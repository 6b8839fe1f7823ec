// The tests' loopback sockets on Winsock. Two differences from POSIX shape it: Winsock must be
// started once per process, and shutting a socket down does not wake a thread blocked on it:
// closing the listening socket wakes accept(), and a connection's blocked call is cancelled.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdexcept>
#include <string>

#include "support/loopback_socket.h"

namespace quor::test::sockets {
namespace {

void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
      throw std::runtime_error("FaultHttpServer: WSAStartup failed");
    }
    return true;
  }();
  (void)started;
}

SOCKET as_socket(Socket socket) { return static_cast<SOCKET>(socket); }

int clamped(std::size_t length) {
  constexpr std::size_t kMost = 1 << 30;
  return static_cast<int>(length < kMost ? length : kMost);
}

}  // namespace

Socket listen_on_loopback(int& port) {
  start_winsock();
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) throw std::runtime_error("FaultHttpServer: socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(fd);
    throw std::runtime_error("FaultHttpServer: cannot listen: Winsock error " +
                             std::to_string(error));
  }
  port = ntohs(address.sin_port);
  return static_cast<Socket>(fd);
}

Socket accept_connection(Socket listener) {
  const SOCKET fd = ::accept(as_socket(listener), nullptr, nullptr);
  if (fd == INVALID_SOCKET) return kNoSocket;
  const BOOL on = TRUE;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<Socket>(fd);
}

void stop_listening(Socket listener) { ::closesocket(as_socket(listener)); }

// stop_listening() has closed it already.
void close_listener(Socket) {}

long long send_some(Socket socket, const char* data, std::size_t length) {
  return ::send(as_socket(socket), data, clamped(length), 0);
}

long long receive_some(Socket socket, char* buffer, std::size_t length) {
  return ::recv(as_socket(socket), buffer, clamped(length), 0);
}

// The shutdown makes every later call fail at once; the cancel ends the one already waiting.
void interrupt(Socket socket) {
  ::shutdown(as_socket(socket), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(as_socket(socket)), nullptr);
}

void shut_down(Socket socket) {
  ::shutdown(as_socket(socket), SD_BOTH);
  ::closesocket(as_socket(socket));
}

void close_socket(Socket socket) { ::closesocket(as_socket(socket)); }

}  // namespace quor::test::sockets
