#pragma once
// Transports of the DDS node, from the environment:
//   QUOR_IP_LIST         ";"-separated IPv4 addresses or ranges "a.b.c.x":
//                        the interface white list of UDP
//   QUOR_LOCALHOST_ONLY  when the list yields nothing: non-zero (default 1)
//                        limits UDP to 127.0.0.1, 0 opens every interface
//   QUOR_SEND_BUFFER, QUOR_RECV_BUFFER   UDP socket buffers (16 MiB)
//   QUOR_SHM_ENABLE      1 adds shared memory
//   QUOR_SHM_BUFFER      shared-memory segment (16 MiB); one smaller than
//                        the largest message is taken with a warning, as
//                        larger messages to readers on this host can be lost
// A number that is not one, is out of range or is too small for the largest
// message its transport must carry is reported and the default is kept.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace eprosima {
namespace fastrtps {
class ParticipantAttributes;
}  // namespace fastrtps
}  // namespace eprosima

namespace quor {

constexpr uint32_t kDefaultSocketBuffer = 16777216;
constexpr uint32_t kDefaultShmSegment = 16777216;
// The payload limit plus nothing: the largest sample payload shared memory
// carries in one message.
constexpr uint32_t kShmMaxMessage = 0x800040;
// The UDP transport's largest datagram (the library's default): a socket
// buffer below it can carry no full message.
constexpr uint32_t kUdpMaxMessage = 65500;
// Below this a segment cannot hold the library's own largest messages.
constexpr uint32_t kShmMinSegment = 65536;

struct TransportSettings {
  // Interface white list of UDP, ascending byte-wise; empty: every interface.
  std::vector<std::string> white_list;
  uint32_t send_buffer = kDefaultSocketBuffer;
  uint32_t receive_buffer = kDefaultSocketBuffer;
  bool shm = false;
  uint32_t shm_segment = kDefaultShmSegment;
  uint32_t shm_max_message = kShmMaxMessage;
};

// Checks one QUOR_IP_LIST item and adds its addresses to `addresses`; an
// invalid item is reported (a range keeps the addresses it yielded before
// the first invalid one).
void do_ipaddress(const std::string& item, std::set<std::string>& addresses);

// The white list from QUOR_IP_LIST and QUOR_LOCALHOST_ONLY, with its log
// lines.
std::vector<std::string> readInterfaceWhiteList();

// Every transport setting from the environment, with its log lines.
TransportSettings readTransportSettings();

// Appends to the attributes' user transports UDPv4 (and shared memory
// when asked) built from `settings`; the library's built-in ones are off.
void applyTransports(const TransportSettings& settings,
                     eprosima::fastrtps::ParticipantAttributes& attributes);

// Reads a leading decimal integer the way atoi does (blanks, a sign,
// digits; text after them ignored), but refuses text without digits and
// values outside int.
enum class NumberRead { kOk, kNotANumber, kOutOfRange };
NumberRead readLeadingInt(const std::string& text, int* value);

}  // namespace quor
