/*
 * Checks the UDP link's fragmenting. sendFragments cuts a message into datagrams, each a 4-byte
 * little-endian index/count header plus at most 64512 data bytes, numbered from 1, and it stops at
 * a refused send. FragmentAssembler puts the peer's datagrams back together into one message. The
 * reassembly table drives the assembler step by step with a source, a datagram, the socket's drop
 * count and the expected result. It then checks the last completed message, the number of messages
 * given up for drops, and the warning printed. A last test shows the assembled size held to
 * kMaxFrameSize even when more capacity is given.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quor/node/agent/agent_frame.h"
#include "quor/node/agent/udp_fragments.h"
#include "tests/quor/node/agent/screen_log.h"

using quor::agent::DatagramSource;
using quor::agent::FragmentAssembler;
using quor::agent::kMaxFrameSize;
using quor::agent::sendFragments;
using Result = quor::agent::FragmentAssembler::Result;
using Bytes = std::vector<uint8_t>;

namespace {

const DatagramSource kPeer{0x7F000001, 11316};

// Byte i is i*31 plus i/251, so bytes differ from their neighbours and a piece put at the wrong
// offset shows.
Bytes pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return b;
}

// A raw fragment: index and count as little-endian 16-bit values, then the data, with no check
// that they agree.
Bytes datagram(uint16_t index, uint16_t count, const std::string& data) {
  Bytes d(4 + data.size());
  d[0] = static_cast<uint8_t>(index);
  d[1] = static_cast<uint8_t>(index >> 8);
  d[2] = static_cast<uint8_t>(count);
  d[3] = static_cast<uint8_t>(count >> 8);
  for (size_t i = 0; i < data.size(); ++i) d[4 + i] = static_cast<uint8_t>(data[i]);
  return d;
}

}  // namespace

TEST(UdpFragments, MessagesAreCutIntoNumberedDatagramsAndPutTogetherAgain) {
  struct Case {
    size_t size;
    size_t want_count;
    size_t want_last_data;
  };
  // Each datagram carries 64512 data bytes behind its 4-byte header, so 64513 bytes take 2
  // datagrams with 1 byte in the last. kMaxFrameSize, 8388672, takes 131: 130 × 64512 = 8386560,
  // which leaves 2112.
  const Case kCases[] = {{1, 1, 1}, {64512, 1, 64512}, {64513, 2, 1}, {kMaxFrameSize, 131, 2112}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const Bytes message = pattern(c.size);
    std::vector<Bytes> sent;
    FragmentAssembler sut(kPeer, kMaxFrameSize);

    // The sink returns true for each datagram it accepts; here it accepts all of them and records
    // them in order.
    const bool ok = sendFragments(message.data(), message.size(), [&](const uint8_t* d, size_t n) {
      sent.emplace_back(d, d + n);
      return true;
    });

    ASSERT_TRUE(ok);
    ASSERT_EQ(sent.size(), c.want_count);
    EXPECT_EQ(quor::agent::fragmentCount(c.size), c.want_count);
    for (size_t i = 0; i < sent.size(); ++i) {
      const Bytes& d = sent[i];
      EXPECT_LE(d.size(), 64516u);
      // Indexes run from 1 up to the count, and every datagram but the last is full at 64516
      // bytes.
      EXPECT_EQ(d[0] | d[1] << 8, static_cast<int>(i + 1)) << "index of " << i;
      EXPECT_EQ(static_cast<size_t>(d[2] | d[3] << 8), c.want_count);
      if (i + 1 < sent.size()) {
        EXPECT_EQ(d.size(), 64516u);
      }
    }
    EXPECT_EQ(sent.back().size() - 4, c.want_last_data);
    // Fed back in order, every fragment but the last leaves the assembler pending.
    for (size_t i = 0; i < sent.size(); ++i) {
      const Result r = sut.add(kPeer, sent[i].data(), sent[i].size());
      EXPECT_EQ(r, i + 1 == sent.size() ? Result::kComplete : Result::kPending) << i;
    }
    ASSERT_EQ(sut.messageSize(), c.size);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), sut.message()));
  }
}

TEST(UdpFragments, NothingIsSentForEmptyOrOverlongMessagesOrAfterARefusal) {
  const Bytes big = pattern(kMaxFrameSize + 1);
  struct Case {
    size_t size;
    int refuse_at;  // datagram number refused, 0: none
    bool want;
    size_t want_calls;
  };
  // 200000 bytes need four datagrams, since three full ones hold only 193536. A refusal at the
  // first or second datagram stops sending there and fails the call. Empty and overlong messages
  // make no call at all.
  const Case kCases[] = {{0, 0, false, 0}, {kMaxFrameSize + 1, 0, false, 0}, {200000, 2, false, 2}, {200000, 1, false, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " refuse " << c.refuse_at);
    size_t calls = 0;

    const bool ok = sendFragments(big.data(), c.size, [&](const uint8_t*, size_t) {
      // calls counts from 1, so a refuse_at of 0 never matches and that case's sink accepts every
      // datagram.
      return ++calls != static_cast<size_t>(c.refuse_at);
    });

    EXPECT_EQ(ok, c.want);
    EXPECT_EQ(calls, c.want_calls);
  }
}

TEST(UdpFragments, ReassemblyKeepsOnlyWholeMessagesOfThePeer) {
  const DatagramSource other_host{0x7F000002, 11316};
  const DatagramSource other_port{0x7F000001, 40000};  // the peer host, another socket
  struct Step {
    DatagramSource from;
    Bytes datagram;
    Result want;
    uint32_t drops = 0;  // the socket's count of dropped datagrams handed with it
  };
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<Step> steps;
    std::string want_message;  // of the last complete step
    const char* log;           // expected warning, null for none
    size_t want_lost = 0;      // messages given up for dropped datagrams
  };
  // The cases show the rules. A fragment out of sequence logs Bad frag index; it gives kDropped
  // when it ends a message in progress and kPending when none is in progress. A repeated middle
  // index is passed over. A first fragment during a message restarts it with drop and reset data,
  // before the room test. Fewer than four bytes drops the message with Bad no data. Going past
  // capacity drops it with Bad overflow. Another host is ignored silently, while another port of
  // the peer host counts.
  const std::vector<Case> kCases = {
      {"in order", 100,
       {{kPeer, datagram(1, 3, "ab"), Result::kPending},
        {kPeer, datagram(2, 3, "cd"), Result::kPending},
        {kPeer, datagram(3, 3, "e"), Result::kComplete}},
       "abcde", nullptr},
      {"lost middle fragment", 100,
       {{kPeer, datagram(1, 3, "ab"), Result::kPending},
        {kPeer, datagram(3, 3, "e"), Result::kDropped},
        {kPeer, datagram(1, 1, "next"), Result::kComplete}},
       "next", "UDPTransport::read: Bad frag index"},
      {"duplicated middle fragment", 100,
       {{kPeer, datagram(1, 3, "ab"), Result::kPending},
        {kPeer, datagram(2, 3, "cd"), Result::kPending},
        {kPeer, datagram(2, 3, "cd"), Result::kPending},
        {kPeer, datagram(3, 3, "e"), Result::kComplete}},
       "abcde", "UDPTransport::read: Bad frag index"},
      {"duplicated first fragment restarts", 100,
       {{kPeer, datagram(1, 2, "ab"), Result::kPending},
        {kPeer, datagram(1, 2, "ab"), Result::kDropped},
        {kPeer, datagram(2, 2, "cd"), Result::kComplete}},
       "abcd", "UDPTransport::read: drop and reset data"},
      {"duplicated last fragment after completion", 100,
       {{kPeer, datagram(1, 2, "ab"), Result::kPending},
        {kPeer, datagram(2, 2, "cd"), Result::kComplete},
        {kPeer, datagram(2, 2, "cd"), Result::kPending},
        {kPeer, datagram(1, 1, "z"), Result::kComplete}},
       "z", "UDPTransport::read: Bad frag index"},
      {"reordered fragments", 100,
       {{kPeer, datagram(1, 3, "ab"), Result::kPending},
        {kPeer, datagram(3, 3, "e"), Result::kDropped},
        {kPeer, datagram(2, 3, "cd"), Result::kPending},
        {kPeer, datagram(1, 2, "xy"), Result::kPending},
        {kPeer, datagram(2, 2, "z"), Result::kComplete}},
       "xyz", "UDPTransport::read: Bad frag index"},
      {"first datagram not a first fragment", 100,
       {{kPeer, datagram(2, 2, "cd"), Result::kPending}, {kPeer, datagram(1, 1, "ok"), Result::kComplete}},
       "ok", "UDPTransport::read: Bad frag index"},
      {"count changes within a message", 100,
       {{kPeer, datagram(1, 3, "ab"), Result::kPending},
        {kPeer, datagram(2, 2, "cd"), Result::kDropped},
        {kPeer, datagram(1, 1, "ok"), Result::kComplete}},
       "ok", "UDPTransport::read: Bad frag index"},
      {"index and count zero", 100,
       {{kPeer, datagram(0, 0, "ab"), Result::kPending},
        {kPeer, datagram(1, 0, "ab"), Result::kPending},
        {kPeer, datagram(1, 1, "ok"), Result::kComplete}},
       "ok", "UDPTransport::read: Bad frag index"},
      {"last fragment lost, next message starts over", 100,
       {{kPeer, datagram(1, 3, "ab"), Result::kPending},
        {kPeer, datagram(2, 3, "cd"), Result::kPending},
        {kPeer, datagram(1, 1, "fresh"), Result::kComplete}},
       "fresh", "UDPTransport::read: drop and reset data"},
      // The new message would not fit behind the lost one's bytes: it is
      // measured only after the restart.
      {"restart comes before the room test", 10,
       {{kPeer, datagram(1, 2, "12345678"), Result::kPending},
        {kPeer, datagram(1, 1, "abcdefgh"), Result::kComplete}},
       "abcdefgh", "UDPTransport::read: drop and reset data"},
      {"message longer than the room", 10,
       {{kPeer, datagram(1, 2, "12345678"), Result::kPending},
        {kPeer, datagram(2, 2, "9ab"), Result::kDropped},
        {kPeer, datagram(1, 1, "0123456789"), Result::kComplete}},
       "0123456789", "UDPTransport::read: Bad overflow"},
      {"datagram of 3 bytes", 100,
       {{kPeer, datagram(1, 2, "ab"), Result::kPending},
        {kPeer, Bytes{2, 0, 2}, Result::kDropped},
        {kPeer, datagram(2, 2, "cd"), Result::kPending},
        {kPeer, datagram(1, 1, "ok"), Result::kComplete}},
       "ok", "UDPTransport::read: Bad no data"},
      {"empty datagram", 100, {{kPeer, Bytes{}, Result::kDropped}}, "", "UDPTransport::read: Bad no data"},
      {"fragments from another host ignored", 100,
       {{kPeer, datagram(1, 2, "ab"), Result::kPending},
        {other_host, datagram(2, 2, "XX"), Result::kPending},
        {other_host, Bytes{1}, Result::kPending},
        {kPeer, datagram(2, 2, "cd"), Result::kComplete}},
       "abcd", nullptr},
      {"peer host answering from another port", 100,
       {{kPeer, datagram(1, 2, "ab"), Result::kPending},
        {other_port, datagram(2, 2, "cd"), Result::kComplete}},
       "abcd", nullptr},
      {"empty message", 100, {{kPeer, datagram(1, 1, ""), Result::kComplete}}, "", nullptr},
      // The socket dropped the tail of one message and the head of a later
      // one of the same size: what is left would join seamlessly.
      {"datagrams dropped within a message", 100,
       {{kPeer, datagram(1, 3, "A1"), Result::kPending, 7},
        {kPeer, datagram(2, 3, "B2"), Result::kDropped, 9},
        {kPeer, datagram(3, 3, "B3"), Result::kPending, 9},
        {kPeer, datagram(1, 1, "ok"), Result::kComplete, 9}},
       "ok", "UDPTransport::read: Bad frag index", 1},
      {"datagrams dropped before a first fragment", 100,
       {{kPeer, datagram(1, 2, "A1"), Result::kPending},
        {kPeer, datagram(1, 2, "B1"), Result::kDropped, 1},
        {kPeer, datagram(2, 2, "B2"), Result::kComplete, 1}},
       "B1B2", nullptr, 1},
      {"datagrams dropped between messages", 100,
       {{kPeer, datagram(1, 1, "A"), Result::kComplete},
        {kPeer, datagram(1, 2, "C1"), Result::kPending, 4},
        {kPeer, datagram(2, 2, "C2"), Result::kComplete, 4}},
       "C1C2", nullptr, 0},
      {"drop count wraps around", 100,
       {{kPeer, datagram(1, 2, "A1"), Result::kPending, 0xFFFFFFFF},
        {kPeer, datagram(2, 2, "B2"), Result::kDropped, 0},
        {kPeer, datagram(1, 1, "ok"), Result::kComplete, 0}},
       "ok", "UDPTransport::read: Bad frag index", 1},
      // Another host's datagrams are not the peer's: the peer's next one
      // still shows the drop against the peer's last.
      {"drop seen first with another host's datagram", 100,
       {{kPeer, datagram(1, 2, "A1"), Result::kPending},
        {other_host, datagram(2, 2, "XX"), Result::kPending, 3},
        {kPeer, datagram(2, 2, "B2"), Result::kDropped, 3}},
       "", "UDPTransport::read: Bad frag index", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FragmentAssembler sut(kPeer, c.capacity);
    std::string last_complete;

    const std::string out = agenttest::screenLog([&] {
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        // A drop count that differs from the one on the peer's previous datagram gives up any
        // message in progress and counts it for takeLost, even when the count wraps from
        // 0xFFFFFFFF to 0. A change arriving with a first fragment and nothing in progress costs
        // nothing, and another host's count is never compared.
        EXPECT_EQ(sut.add(s.from, s.datagram.data(), s.datagram.size(), s.drops), s.want) << "step " << i;
        if (s.want == Result::kComplete) {
          // Each completing step copies the message out, so the check below sees the last complete
          // one; a case with none leaves it empty.
          last_complete.assign(reinterpret_cast<const char*>(sut.message()), sut.messageSize());
        }
      }
    });

    EXPECT_EQ(last_complete, c.want_message);
    // takeLost reports the messages given up for socket drops: one in each case where a count
    // change caught a message in progress.
    EXPECT_EQ(sut.takeLost(), c.want_lost);
    if (c.log != nullptr) {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
      EXPECT_NE(out.find("udptransport"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("UDPTransport"), std::string::npos) << out;
    }
  }
}

TEST(UdpFragments, CapacityIsHeldToTheFrameLimit) {
  const Bytes message = pattern(kMaxFrameSize);
  std::vector<Bytes> sent;
  ASSERT_TRUE(sendFragments(message.data(), message.size(), [&](const uint8_t* d, size_t n) {
    sent.emplace_back(d, d + n);
    return true;
  }));
  // One more byte in the last fragment takes the message past the limit.
  sent.back().push_back(0x00);
  // The assembler is given four times the limit as capacity, so the overflow logged below comes
  // from the frame limit itself: the extra byte makes the message 8388673 bytes.
  FragmentAssembler sut(kPeer, kMaxFrameSize * 4);
  Result last = Result::kPending;

  const std::string out = agenttest::screenLog([&] {
    for (const Bytes& d : sent) last = sut.add(kPeer, d.data(), d.size());
  });

  EXPECT_EQ(last, Result::kDropped);
  EXPECT_NE(out.find("UDPTransport::read: Bad overflow"), std::string::npos) << out;
}
