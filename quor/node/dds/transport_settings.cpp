/*
 * Reads the node's transport environment variables into TransportSettings and turns them into the
 * participant's transport descriptors. readTransportSettings gathers the interface white list
 * (QUOR_IP_LIST, else QUOR_LOCALHOST_ONLY), the UDP send and receive buffer sizes and the optional
 * shared-memory transport with its segment. Each value read is logged, and an unusable one leaves
 * the default in place with an ERROR. applyTransports then replaces the built-in transports with
 * one UDPv4 descriptor and, when enabled, one shared-memory descriptor. All numeric settings go
 * through readLeadingInt, so they accept the same text.
 */
#include "quor/node/dds/transport_settings.h"

#include <cctype>
#include <climits>
#include <exception>
#include <memory>
#include <regex>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/attributes/ParticipantAttributes.h>

#include "platform/env.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/runtime/log.h"

namespace quor {

namespace {

constexpr const char* kSource = "src/node_handle";
constexpr const char* kInitFunction = "quor::NodeHandle::initNode";
constexpr int kInfo = quor_msgs::Log::INFO;
constexpr int kWarn = quor_msgs::Log::WARN;
constexpr int kError = quor_msgs::Log::ERROR;

// Present and not empty.
bool readSet(const char* name, std::string* value) {
  // An empty value counts as unset: QUOR_IP_LIST set to nothing falls through to the loopback
  // rule.
  return platform::getEnv(name, value) && !value->empty();
}

std::string trimmed(const std::string& text) {
  const char* const kBlanks = " \t\f\v\n\r";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

const std::regex& ipv4Pattern() {
  static const std::regex pattern(
      "^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$",
      std::regex::ECMAScript);
  return pattern;
}

// The three line fields are the numbers passed to mtrace for the INFO, the non-positive and the
// other error outcomes; minimum is the smallest accepted size.
struct BufferSetting {
  const char* name;
  int info_line;
  int zero_line;
  int error_line;
  uint32_t minimum;
};

// One size setting: INFO with the text, then the value or, for anything
// unusable, an ERROR and `*size` left as it was.
void readSize(const BufferSetting& setting, uint32_t* size) {
  std::string text;
  if (!readSet(setting.name, &text)) return;
  try {
    // Logged before parsing, so refused values appear in the log too.
    mtrace(kInfo, kSource, setting.info_line, kInitFunction, true, "%s: %s", setting.name,
           text.c_str());
    int value = 0;
    // The shared parser: "  4096abc" gives 4096, text after the digits is ignored.
    const NumberRead read = readLeadingInt(text, &value);
    if (read == NumberRead::kOutOfRange) {
      mtrace(kError, kSource, setting.error_line, kInitFunction, true, "%s: %s", setting.name,
             "out of range, the default is kept");
      return;
    }
    // "0", "-5" and "abc" all end here.
    if (read == NumberRead::kNotANumber || value <= 0) {
      mtrace(kError, kSource, setting.zero_line, kInitFunction, true,
             "%s: must be greater than zero!", setting.name);
      return;
    }
    // A buffer smaller than the largest message the transport must carry is refused rather than
    // truncated.
    if (static_cast<uint32_t>(value) < setting.minimum) {
      mtrace(kError, kSource, setting.error_line, kInitFunction, true,
             "%s: %d is below the largest message of %u, the default is kept", setting.name,
             value, setting.minimum);
      return;
    }
    *size = static_cast<uint32_t>(value);
  } catch (const std::exception& e) {
    // Any std::exception while reading is logged, and *size stays as it was.
    mtrace(kError, kSource, setting.error_line, kInitFunction, true, "%s: %s", setting.name,
           e.what());
  }
}

}  // namespace

// Examples: "  -12abc" gives -12 with kOk, "+" or "" gives kNotANumber, "2147483648" gives
// kOutOfRange, "-2147483648" gives INT_MIN.
NumberRead readLeadingInt(const std::string& text, int* value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    return NumberRead::kNotANumber;
  }
  long long magnitude = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Stopping early keeps long long from overflowing on long digit strings; the bound INT_MAX + 1
    // lets INT_MIN's magnitude through.
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return NumberRead::kOutOfRange;
  }
  const long long signed_value = negative ? -magnitude : magnitude;
  // Only the positive INT_MAX + 1 is caught here; its negative is INT_MIN and fits.
  if (signed_value > INT_MAX || signed_value < INT_MIN) return NumberRead::kOutOfRange;
  *value = static_cast<int>(signed_value);
  return NumberRead::kOk;
}

void do_ipaddress(const std::string& item, std::set<std::string>& addresses) {
  const std::regex& pattern = ipv4Pattern();
  // Only a trailing ".x" is a range: "10.x.0.1" goes to the plain match below and fails.
  const size_t range = item.rfind(".x");
  if (range != std::string::npos && range + 2 == item.size()) {
    const std::string prefix = item.substr(0, item.size() - 1);
    for (int i = 1; i <= 254; ++i) {
      const std::string candidate = prefix + std::to_string(i);
      // Every last part from 1 to 254 is valid, so only the prefix can fail, and it fails on the
      // first candidate, before anything is inserted.
      if (!std::regex_match(candidate, pattern)) {
        mtrace(kError, kSource, 165, "quor::do_ipaddress", true,
               "Fatal: Invalid ipaddress: \"%s\"", item.c_str());
        return;
      }
      addresses.insert(candidate);
    }
    return;
  }
  if (std::regex_match(item, pattern)) {
    addresses.insert(item);
  } else {
    mtrace(kError, kSource, 175, "quor::do_ipaddress", true, "Fatal: Invalid ipaddress: \"%s\"",
           item.c_str());
  }
}

std::vector<std::string> readInterfaceWhiteList() {
  std::string ip_list;
  std::string localhost_only;
  const bool has_ip_list = readSet("QUOR_IP_LIST", &ip_list);
  const bool has_localhost_only = readSet("QUOR_LOCALHOST_ONLY", &localhost_only);

  std::set<std::string> addresses;
  if (has_ip_list) {
    mtrace(kInfo, kSource, 368, kInitFunction, true, "QUOR_IP_LIST: \"%s\"", ip_list.c_str());
    size_t start = 0;
    // Splits on ';' and skips empty items: "a;;b;" yields a and b.
    for (;;) {
      const size_t end = ip_list.find(';', start);
      const std::string item =
          trimmed(ip_list.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (!item.empty()) do_ipaddress(item, addresses);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (!addresses.empty()) {
    return std::vector<std::string>(addresses.begin(), addresses.end());
  }

  // Unset, empty or unreadable means loopback only.
  int localhost = 1;
  if (has_localhost_only) {
    try {
      int value = 0;
      // A value that is no number must not open every interface: it is
      // reported and loopback stays the rule.
      switch (readLeadingInt(localhost_only, &value)) {
        case NumberRead::kOk:
          // Any nonzero value, negative ones included, keeps loopback only; only 0 clears the
          // list.
          localhost = value;
          break;
        case NumberRead::kNotANumber:
          mtrace(kError, kSource, 404, kInitFunction, true, "QUOR_LOCALHOST_ONLY: %s",
                 "not a number, the default is kept");
          break;
        case NumberRead::kOutOfRange:
          mtrace(kError, kSource, 404, kInitFunction, true, "QUOR_LOCALHOST_ONLY: %s",
                 "out of range, the default is kept");
          break;
      }
    } catch (const std::exception& e) {
      mtrace(kError, kSource, 404, kInitFunction, true, "QUOR_LOCALHOST_ONLY: %s", e.what());
    }
  }
  mtrace(kInfo, kSource, 408, kInitFunction, true, "QUOR_LOCALHOST_ONLY: %d", localhost);
  if (localhost != 0) return {"127.0.0.1"};
  // An empty white list leaves the UDP transport without an interface restriction.
  return {};
}

TransportSettings readTransportSettings() {
  TransportSettings settings;
  settings.white_list = readInterfaceWhiteList();
  readSize({"QUOR_SEND_BUFFER", 423, 427, 430, kUdpMaxMessage}, &settings.send_buffer);
  readSize({"QUOR_RECV_BUFFER", 438, 442, 445, kUdpMaxMessage}, &settings.receive_buffer);

  std::string shm_enable;
  if (readSet("QUOR_SHM_ENABLE", &shm_enable)) {
    try {
      mtrace(kInfo, kSource, 457, kInitFunction, true, "QUOR_SHM_ENABLE: %s", shm_enable.c_str());
      int value = 0;
      // Only a value read as exactly 1 enables it: "1", "01" and "1abc" do, "2" or "yes" leave it
      // off after the INFO.
      if (readLeadingInt(shm_enable, &value) == NumberRead::kOk && value == 1) {
        settings.shm = true;
      }
    } catch (const std::exception& e) {
      mtrace(kError, kSource, 459, kInitFunction, true, "QUOR_SHM_ENABLE: %s", e.what());
    }
  }
  if (settings.shm) {
    // QUOR_SHM_BUFFER is read only when shared memory is enabled; otherwise it is ignored.
    uint32_t segment = kDefaultShmSegment;
    readSize({"QUOR_SHM_BUFFER", 472, 477, 480, kShmMinSegment}, &segment);
    settings.shm_segment = segment;
    // The largest message is the smaller of the segment and kShmMaxMessage.
    settings.shm_max_message = segment < kShmMaxMessage ? segment : kShmMaxMessage;
    // The library drops a message that does not fit the segment without a
    // word, and the writer still reports it sent: say so once, here.
    if (segment < kShmMaxMessage) {
      mtrace(kWarn, kSource, 484, kInitFunction, true,
             "QUOR_SHM_BUFFER: the shared-memory segment of %u bytes is smaller than the largest "
             "message of %u bytes: larger messages to readers on this host can be lost",
             segment, kShmMaxMessage);
    }
  }
  return settings;
}

void applyTransports(const TransportSettings& settings,
                     eprosima::fastrtps::ParticipantAttributes& attributes) {
  using eprosima::fastdds::rtps::SharedMemTransportDescriptor;
  using eprosima::fastdds::rtps::UDPv4TransportDescriptor;
  // Without this the library would add its built-in transports beside the ones listed below.
  attributes.rtps.useBuiltinTransports = false;

  auto udp = std::make_shared<UDPv4TransportDescriptor>();
  udp->interfaceWhiteList = settings.white_list;
  udp->non_blocking_send = true;
  udp->sendBufferSize = settings.send_buffer;
  udp->receiveBufferSize = settings.receive_buffer;
  attributes.rtps.userTransports.push_back(udp);

  // The shared-memory descriptor goes after the UDP one, which is always present.
  if (settings.shm) {
    auto shm = std::make_shared<SharedMemTransportDescriptor>();
    shm->segment_size(settings.shm_segment);
    shm->max_message_size(settings.shm_max_message);
    attributes.rtps.userTransports.push_back(shm);
  }
}

}  // namespace quor
