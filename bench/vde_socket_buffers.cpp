// Preloaded (LD_PRELOAD) into the vde2 processes of line_bench.sh, which make the emulated line.
// vde_switch and wirefilter pass each packet over a Unix datagram socket with the kernel's
// default buffers, 208 KiB: under 2 ms of a 1 Gbit/s line. A switch drops a packet it cannot
// send at once, and wirefilter lets each millisecond's packets go together, so a delayed
// 1 Gbit/s line lost 0.5 to 3% of its packets on the way, a loss no real line of that rate
// has. Every such socket these processes open gets 16 MiB buffers instead, which makes the
// wire lossless; the host's net.core.wmem_default, which a network namespace cannot change,
// stays as it is. SO_SNDBUFFORCE and SO_RCVBUFFORCE go past net.core.wmem_max (the bench
// runs as root); should they fail, the socket keeps its default buffers.
#include <dlfcn.h>
#include <sys/socket.h>

namespace {

using SocketCall = int (*)(int, int, int);

constexpr int kBufferBytes = 16 << 20;

SocketCall real_socket() {
  static const auto call = reinterpret_cast<SocketCall>(dlsym(RTLD_NEXT, "socket"));
  return call;
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  const int fd = real_socket()(domain, type, protocol);
  const int base_type = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0 && domain == AF_UNIX && base_type == SOCK_DGRAM) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kBufferBytes, sizeof kBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBufferBytes, sizeof kBufferBytes);
  }
  return fd;
}
