#pragma once
// The few socket calls the tests' own HTTP server makes, on 127.0.0.1: POSIX sockets in the Linux
// test build (loopback_socket.cpp), Winsock in the Windows one
// (windows/support/loopback_socket_windows.cpp), so the server itself is written once.
#include <cstddef>
#include <cstdint>

namespace quor::test::sockets {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// A socket listening on 127.0.0.1 at a port the system picks, which `port` receives. Throws
// std::runtime_error when it cannot listen.
Socket listen_on_loopback(int& port);
// The next connection, with Nagle's delay off (heads and bodies go out in separate writes);
// kNoSocket when accepting failed, which the caller retries unless it is stopping.
Socket accept_connection(Socket listener);
// Makes a blocked accept_connection() return at once; then close_listener() frees what is left.
void stop_listening(Socket listener);
void close_listener(Socket listener);

// One send or receive: the count moved, 0 at the end of the stream, negative on failure. An
// interrupted call is retried inside; a peer gone away never raises a signal.
long long send_some(Socket socket, const char* data, std::size_t length);
long long receive_some(Socket socket, char* buffer, std::size_t length);
// Makes calls blocked on a connection return; the thread serving it then shuts it down.
void interrupt(Socket socket);
// Ends both directions and closes the connection.
void shut_down(Socket socket);
void close_socket(Socket socket);

}  // namespace quor::test::sockets
