// The air of the in-memory network's packets and the modem time they cost.
#include "sim/air_meter.h"

#include <algorithm>

namespace sim {

namespace {

uint64_t segments_of(uint64_t payload, uint32_t segment_bytes) {
  const uint64_t per = segment_bytes == 0 ? 1 : segment_bytes;
  return (payload + per - 1) / per;
}

}  // namespace

void AirMeter::activity(TimeUs now, uint64_t up_bytes) {
  if (now <= open_until_ && open_until_ != 0) {
    open_until_ = std::max(open_until_, now + cfg_.modem_tail_us);
  } else {
    closed_connected_us_ += open_until_ - open_from_;
    open_from_ = now;
    open_until_ = now + cfg_.modem_tail_us;
  }
  if (up_bytes != 0 && cfg_.uplink_bits_per_s != 0) {
    transmitting_us_ += static_cast<double>(up_bytes) * 8e6 / cfg_.uplink_bits_per_s;
  }
}

void AirMeter::bill(AirCounts& c, uint64_t& session, uint64_t bytes) {
  const uint64_t min = cfg_.billed_minimum_bytes;
  // A connection is billed its minimum from its first byte on.
  const uint64_t before = session == 0 ? 0 : std::max(session, min);
  session += bytes;
  c.billed += std::max(session, min) - before;
}

void AirMeter::connect(Address to, bool accepted, uint64_t& session, TimeUs now) {
  AirCounts& c = counts_[to];
  const uint64_t h = cfg_.tcp_ip_header_bytes;
  // Accepted: SYN up, SYN-ACK down, ACK up. Refused: SYN up, RST down.
  const uint64_t up = accepted ? 2 * h : h;
  const uint64_t down = h;
  c.header_up += up;
  c.header_down += down;
  c.handshake_bytes += up + down;
  ++(accepted ? c.connections : c.refused);
  bill(c, session, up + down);
  activity(now, up);
}

void AirMeter::data(Address to, bool up, uint64_t payload, uint64_t& session, TimeUs now) {
  if (payload == 0) return;
  AirCounts& c = counts_[to];
  const uint64_t h = cfg_.tcp_ip_header_bytes;
  const uint64_t segments = segments_of(payload, cfg_.segment_bytes);
  const uint64_t acks = segments_of(segments, cfg_.segments_per_ack);
  // The data's segments one way, the bare ACKs the other.
  const uint64_t sent = payload + segments * h;
  (up ? c.payload_up : c.payload_down) += payload;
  (up ? c.header_up : c.header_down) += segments * h;
  (up ? c.header_down : c.header_up) += acks * h;
  bill(c, session, sent + acks * h);
  activity(now, up ? sent : acks * h);
}

void AirMeter::close(Address to, uint64_t& session, TimeUs now) {
  AirCounts& c = counts_[to];
  const uint64_t h = cfg_.tcp_ip_header_bytes;
  c.header_up += 2 * h;
  c.header_down += 2 * h;
  c.close_bytes += 4 * h;
  bill(c, session, 4 * h);
  activity(now, 2 * h);
}

void AirMeter::datagram(Address to, uint64_t payload, TimeUs now) {
  AirCounts& c = counts_[to];
  const uint64_t h = cfg_.udp_ip_header_bytes;
  c.payload_up += payload;
  c.header_up += h;
  ++c.datagrams;
  uint64_t session = 0;
  bill(c, session, payload + h);
  activity(now, payload + h);
}

void AirMeter::lookup(uint64_t name_len, bool answered, TimeUs now) {
  AirCounts& c = counts_[kLookups];
  const uint64_t h = cfg_.udp_ip_header_bytes;
  // The message: a 12 B header and the question (the name as labels, 2 B more than its text,
  // then type and class, 4 B); the answer repeats it and adds an address record (16 B with a
  // pointer to the name).
  const uint64_t question = 12 + name_len + 2 + 4;
  const uint64_t answer = question + (answered ? 16 : 0);
  c.payload_up += question;
  c.payload_down += answer;
  c.header_up += h;
  c.header_down += h;
  c.datagrams += 2;
  uint64_t session = 0;
  bill(c, session, question + answer + 2 * h);
  activity(now, question + h);
}

ModemTime AirMeter::modem_until(TimeUs t) const {
  ModemTime m;
  m.connected_us = closed_connected_us_;
  if (t > open_from_) m.connected_us += std::min(t, open_until_) - open_from_;
  m.transmitting_us = static_cast<TimeUs>(transmitting_us_);
  return m;
}

}  // namespace sim
