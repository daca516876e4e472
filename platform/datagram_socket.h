#pragma once
// What a UDP socket offers on this system beyond the portable calls: a
// receive buffer past the system's limit, and the count of datagrams the
// socket dropped for want of room, handed along with each datagram.
#include <cstddef>
#include <cstdint>

namespace platform {

// Asks for a receive buffer of `bytes` whatever the system's limit for
// ordinary processes; only a privileged one may. False when refused: the
// caller then asks the ordinary way.
bool forceReceiveBuffer(int fd, int bytes);

// Has the socket count the datagrams it drops (its receive buffer full) and
// hand that count with each datagram it receives after. False when refused.
bool countDroppedDatagrams(int fd);

struct Datagram {
  size_t size = 0;
  // The sender, IPv4 in host order.
  uint32_t address = 0;
  uint16_t port = 0;
  // How many datagrams the socket had dropped when it took this one in: a
  // change from one datagram to the next means some were lost between them.
  // Wraps around.
  uint32_t drops = 0;
};

// Takes one datagram into `buf` without waiting. False with the error
// number in `*error` when none is waiting (EAGAIN) or the receive failed.
bool receiveDatagram(int fd, uint8_t* buf, size_t room, Datagram* out, int* error);

}  // namespace platform
