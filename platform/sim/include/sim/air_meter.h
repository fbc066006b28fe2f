// What crosses the cellular air for the in-memory network's traffic, and what the modem does
// because of it. The network tells the meter of each packet it carries (a connect, a write, a
// peer's send, a close, a datagram, a name lookup): the payload with its TCP/IP or UDP headers,
// handshakes and closes, counted by the server's address. From the times of those packets the
// meter keeps the modem's connected time (the packet, then an inactivity tail) and its
// transmitting time (the uplink bytes at the uplink's rate), as totals up to a time, so that a
// run reads them once per slice and nothing is done per poll of a socket.
#pragma once

#include <cstdint>
#include <map>

#include "sim/clock.h"

namespace sim {

// How the air is counted. The defaults are those of IPv4 without options.
struct AirConfig {
  uint32_t tcp_ip_header_bytes = 40;  // IPv4 20 + TCP 20, every segment
  uint32_t udp_ip_header_bytes = 28;  // IPv4 20 + UDP 8, every datagram
  uint32_t segment_bytes = 1460;      // payload of a full segment (MSS of a 1500 B MTU)
  uint32_t segments_per_ack = 1;      // data segments that one bare ACK answers
  // A carrier bills each connection (a TCP connection, a datagram, a name lookup) at least this
  // much; 0: what crossed the air.
  uint32_t billed_minimum_bytes = 0;
  TimeUs modem_tail_us = 10000000;      // connected this long after the last packet
  uint32_t uplink_bits_per_s = 100000;  // the modem transmits the uplink's bytes at this rate
};

// The air of one server address (or of the name lookups).
struct AirCounts {
  uint64_t payload_up = 0, payload_down = 0;  // what the ends wrote
  uint64_t header_up = 0, header_down = 0;    // TCP/IP and UDP headers, bare ACKs included
  uint64_t handshake_bytes = 0;               // SYN, SYN-ACK, ACK; SYN and RST of a refusal
  uint64_t close_bytes = 0;                   // FIN and its ACK, each way
  uint64_t connections = 0;                   // TCP connections made
  uint64_t refused = 0;                       // attempts answered by a reset
  uint64_t datagrams = 0;                     // UDP datagrams, lookups' included
  uint64_t billed = 0;                        // each connection at least the billed minimum

  uint64_t total() const { return payload_up + payload_down + header_up + header_down; }
};

// The modem's use of the air up to a time, in microseconds.
struct ModemTime {
  TimeUs connected_us = 0;
  TimeUs transmitting_us = 0;
};

class AirMeter {
 public:
  // Addresses as the endpoint keys of the network use them (the upper 32 bits of the key).
  using Address = uint32_t;

  void configure(const AirConfig& c) { cfg_ = c; }
  const AirConfig& config() const { return cfg_; }

  // The network's packets, at the device clock's `now`. A `session` counter is the running
  // total of one connection, for the billed minimum.
  void connect(Address to, bool accepted, uint64_t& session, TimeUs now);
  void data(Address to, bool up, uint64_t payload, uint64_t& session, TimeUs now);
  // A connection's teardown, counted at the first side's close: a FIN and its ACK each way.
  void close(Address to, uint64_t& session, TimeUs now);
  void datagram(Address to, uint64_t payload, TimeUs now);
  // A name lookup of `name_len` characters: the query and its answer (with an address record
  // when `answered`), each a datagram.
  void lookup(uint64_t name_len, bool answered, TimeUs now);

  // By server address; the lookups are under kLookups.
  static constexpr Address kLookups = 0;
  const std::map<Address, AirCounts>& counts() const { return counts_; }
  // The modem's connected and transmitting time from the first packet to `t` (no earlier than
  // the last packet counted).
  ModemTime modem_until(TimeUs t) const;

 private:
  void activity(TimeUs now, uint64_t up_bytes);
  void bill(AirCounts& c, uint64_t& session, uint64_t bytes);

  AirConfig cfg_;
  std::map<Address, AirCounts> counts_;
  // The connected stretch in progress, [open_from_, open_until_), and those before it.
  TimeUs closed_connected_us_ = 0;
  TimeUs open_from_ = 0, open_until_ = 0;
  double transmitting_us_ = 0;
};

}  // namespace sim
