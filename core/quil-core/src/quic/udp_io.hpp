// Internal to the quic module (and its benchmark): batched UDP I/O on a non-blocking socket.
//
// Sending hands the kernel many equal-sized packets in one call: one sendmsg with UDP
// segmentation offload (UDP_SEGMENT) where the kernel has it, else sendmmsg. Receiving takes
// many datagrams per recvmmsg and splits coalesced ones (UDP_GRO). Not thread-safe: one owner.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quil::quic::detail {

class UdpBatchSender {
 public:
  enum class Status { Sent, WouldBlock };
  // Sends `len` bytes made of packets of `seg` bytes back to back (the last may be shorter).
  // WouldBlock when the socket buffer is full; `sent` then tells how many bytes went (a
  // multiple of `seg`). Other errors count as loss, as UDP allows.
  Status send(int fd, const std::uint8_t* data, std::size_t len, std::size_t seg,
              const sockaddr* to, socklen_t tolen, std::size_t& sent);
  bool gso() const { return gso_; }

 private:
  bool gso_ = true;
};

class UdpBatchReceiver {
 public:
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kBufSize = 65536;
  UdpBatchReceiver();
  // Asks the kernel to coalesce datagrams (UDP_GRO); false where it cannot.
  static bool enable_gro(int fd);
  // Receives what is waiting (without blocking) and calls on_packet(data, len, from, fromlen)
  // for every datagram. Gives the number of kernel messages read (0 when none was waiting).
  template <typename F>
  std::size_t receive(int fd, F&& on_packet);

 private:
  int receive_raw(int fd);
  std::size_t packet_count(int i, std::size_t& seg) const;
  std::vector<std::uint8_t> buf_;
  struct State;
  std::vector<std::uint8_t> state_;  // mmsghdr / iovec / addresses / control, opaque here
  const std::uint8_t* data(int i) const { return buf_.data() + static_cast<std::size_t>(i) * kBufSize; }
  const sockaddr* addr(int i) const;
  socklen_t addr_len(int i) const;
  std::size_t len(int i) const;
};

// ICMP errors met by the socket's datagrams. Without this Linux drops them for an unbound
// (unconnected) UDP socket, so a dialled peer whose port is closed would look like one that
// stays silent until the handshake's time limit.
struct UnreachableDestination {
  sockaddr_storage address{};
  socklen_t length = 0;
};
// Asks the kernel to queue the ICMP errors of the socket's datagrams (IP_RECVERR, and
// IPV6_RECVERR on an IPv6 socket); false where it cannot.
bool enable_error_queue(int fd, bool ipv6);
// Reads every queued error without blocking (which also clears the socket's pending error)
// and gives the destinations of the datagrams that met an ICMP "port unreachable".
std::vector<UnreachableDestination> read_unreachable(int fd);

template <typename F>
std::size_t UdpBatchReceiver::receive(int fd, F&& on_packet) {
  int n = receive_raw(fd);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    std::size_t seg = 0;
    std::size_t total = packet_count(i, seg);
    const std::uint8_t* p = data(i);
    for (std::size_t off = 0; off < total; off += seg)
      on_packet(p + off, total - off < seg ? total - off : seg, addr(i), addr_len(i));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace quil::quic::detail
