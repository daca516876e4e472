/*
 * Thin layer over Linux socket calls: SO_RCVBUFFORCE for the buffer, SO_RXQ_OVFL for the drop
 * count, and one recvmsg that returns the payload, IPv4 sender and count together.
 */
#include "platform/datagram_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool forceReceiveBuffer(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
}

bool countDroppedDatagrams(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

bool receiveDatagram(int fd, uint8_t* buf, size_t room, Datagram* out, int* error) {
  sockaddr_in from{};
  iovec data{buf, room};
  // Room for the drop count, aligned as the system lays it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_DONTWAIT makes this one call non-blocking, even on a blocking socket.
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0) {
    *error = errno;
    return false;
  }
  *out = Datagram{};
  out->size = static_cast<size_t>(n);
  // The out value was reset above, so the sender stays 0 unless the source is IPv4.
  if (from.sin_family == AF_INET) {
    out->address = ntohl(from.sin_addr.s_addr);
    out->port = ntohs(from.sin_port);
  }
  // The system hands the count only once it is above zero.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    // The length check stops a short control message from being read as a full 32-bit count, and
    // memcpy is used because CMSG_DATA need not be aligned for uint32_t.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      std::memcpy(&out->drops, CMSG_DATA(c), sizeof(uint32_t));
    }
  }
  return true;
}

}  // namespace platform
