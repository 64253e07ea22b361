#include "quic/udp_io.hpp"

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quil::quic::detail {

namespace {
constexpr std::size_t kMaxSegments = 64;
// One segmented send is one UDP datagram to the kernel: at most 64 KiB in all.
constexpr std::size_t kMaxGsoBytes = 65000;
}

UdpBatchSender::Status UdpBatchSender::send(int fd, const std::uint8_t* data, std::size_t len,
                                            std::size_t seg, const sockaddr* to, socklen_t tolen,
                                            std::size_t& sent) {
  sent = 0;
  if (gso_ && len > seg) {
    while (sent < len) {
      // At most 64 segments and 64 KiB per call, the kernel's limits.
      std::size_t chunk =
          std::min(len - sent, seg * std::max<std::size_t>(1, std::min(kMaxSegments, kMaxGsoBytes / seg)));
      msghdr msg{};
      iovec iov{const_cast<std::uint8_t*>(data + sent), chunk};
      msg.msg_name = const_cast<sockaddr*>(to);
      msg.msg_namelen = tolen;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))]{};
      if (chunk > seg) {
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t s16 = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
      }
      ssize_t r = ::sendmsg(fd, &msg, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::WouldBlock;
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
          gso_ = false;  // no segmentation offload here: one datagram per packet from now on
          break;
        }
      }
      sent += chunk;  // sent, or lost like any UDP datagram
    }
    if (sent >= len) return Status::Sent;
  }
  mmsghdr msgs[kMaxSegments];
  iovec iov[kMaxSegments];
  while (sent < len) {
    std::size_t n = 0, bytes = 0;
    for (; n < kMaxSegments && sent + bytes < len; ++n) {
      std::size_t k = std::min(seg, len - sent - bytes);
      iov[n] = {const_cast<std::uint8_t*>(data + sent + bytes), k};
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[n].msg_hdr.msg_namelen = tolen;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      bytes += k;
    }
    std::size_t done = 0;
    while (done < n) {
      int r = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::WouldBlock;
        r = 1;  // this datagram is lost; go on with the next
      }
      for (int i = 0; i < r; ++i) sent += iov[done + i].iov_len;
      done += static_cast<std::size_t>(r);
    }
  }
  return Status::Sent;
}

struct UdpBatchReceiver::State {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage addrs[kBatch];
  alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(int))];
};

UdpBatchReceiver::UdpBatchReceiver() : buf_(kBatch * kBufSize), state_(sizeof(State)) {}

bool UdpBatchReceiver::enable_gro(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

int UdpBatchReceiver::receive_raw(int fd) {
  auto* st = reinterpret_cast<State*>(state_.data());
  for (std::size_t i = 0; i < kBatch; ++i) {
    st->iov[i].iov_base = buf_.data() + i * kBufSize;
    st->iov[i].iov_len = kBufSize;
    std::memset(&st->msgs[i], 0, sizeof st->msgs[i]);
    st->msgs[i].msg_hdr.msg_name = &st->addrs[i];
    st->msgs[i].msg_hdr.msg_namelen = sizeof st->addrs[i];
    st->msgs[i].msg_hdr.msg_iov = &st->iov[i];
    st->msgs[i].msg_hdr.msg_iovlen = 1;
    st->msgs[i].msg_hdr.msg_control = st->ctrl[i];
    st->msgs[i].msg_hdr.msg_controllen = sizeof st->ctrl[i];
  }
  for (;;) {
    int n = ::recvmmsg(fd, st->msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::size_t UdpBatchReceiver::packet_count(int i, std::size_t& seg) const {
  auto* st = reinterpret_cast<const State*>(state_.data());
  const msghdr& h = st->msgs[i].msg_hdr;
  std::size_t total = st->msgs[i].msg_len;
  seg = total;
  for (cmsghdr* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int gs = 0;
      std::memcpy(&gs, CMSG_DATA(cm), sizeof gs);
      if (gs > 0) seg = static_cast<std::size_t>(gs);
    }
  }
  if (seg == 0) seg = 1;
  return total;
}

const sockaddr* UdpBatchReceiver::addr(int i) const {
  auto* st = reinterpret_cast<const State*>(state_.data());
  return reinterpret_cast<const sockaddr*>(&st->addrs[i]);
}

socklen_t UdpBatchReceiver::addr_len(int i) const {
  auto* st = reinterpret_cast<const State*>(state_.data());
  return st->msgs[i].msg_hdr.msg_namelen;
}

std::size_t UdpBatchReceiver::len(int i) const {
  auto* st = reinterpret_cast<const State*>(state_.data());
  return st->msgs[i].msg_len;
}

bool enable_error_queue(int fd, bool ipv6) {
  int one = 1;
  bool ok = ::setsockopt(fd, SOL_IP, IP_RECVERR, &one, sizeof one) == 0;
  if (ipv6) ok = ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &one, sizeof one) == 0 && ok;
  return ok;
}

std::vector<UnreachableDestination> read_unreachable(int fd) {
  std::vector<UnreachableDestination> out;
  // The queue is bounded by the receive buffer; a burst beyond this waits for the next read.
  for (int i = 0; i < 64; ++i) {
    UnreachableDestination d;
    std::uint8_t payload[1];
    iovec iov{payload, sizeof payload};
    alignas(cmsghdr) char ctrl[512];
    msghdr m{};
    m.msg_name = &d.address;
    m.msg_namelen = sizeof d.address;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    const ssize_t r = ::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: the queue is empty
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      const bool v4 = cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR;
      const bool v6 = cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(cm), sizeof ee);
      const bool unreachable =
          (ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == ICMP_DEST_UNREACH && ee.ee_code == ICMP_PORT_UNREACH) ||
          (ee.ee_origin == SO_EE_ORIGIN_ICMP6 && ee.ee_type == ICMP6_DST_UNREACH &&
           ee.ee_code == ICMP6_DST_UNREACH_NOPORT);
      if (unreachable && m.msg_namelen > 0) {
        d.length = m.msg_namelen;
        out.push_back(d);
      }
    }
  }
  return out;
}

}  // namespace quil::quic::detail
