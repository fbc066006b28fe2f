// Dash wire protocol: the message header, command codes, status codes and sub-command constants.
#pragma once

#include <cstdint>
#include <cstring>

// The 5-byte header before every message. Both 16-bit fields travel big-endian; DashProtocol
// converts them on send and receipt. For DASH_CMD_RESPONSE `length` is the status code and no
// body follows.
struct DashHeader {
  uint8_t type;
  uint16_t msg_id;
  uint16_t length;
} __attribute__((packed));

static_assert(sizeof(DashHeader) == 5, "the header is 5 bytes on the wire");

enum DashCmd : uint8_t {
  DASH_CMD_RESPONSE = 0,
  DASH_CMD_LOGIN = 2,
  DASH_CMD_PING = 6,
  DASH_CMD_TWEET = 12,
  DASH_CMD_EMAIL = 13,
  DASH_CMD_NOTIFY = 14,
  DASH_CMD_BRIDGE = 15,
  DASH_CMD_HARDWARE_SYNC = 16,
  DASH_CMD_INTERNAL = 17,
  DASH_CMD_SMS = 18,
  DASH_CMD_PROPERTY = 19,
  DASH_CMD_HARDWARE = 20,
  DASH_CMD_HW_LOGIN = 29,
  DASH_CMD_REDIRECT = 41,
  DASH_CMD_DEBUG_PRINT = 55,
  DASH_CMD_EVENT_LOG = 64,
  DASH_CMD_EVENT_CLEAR = 65,
};

enum DashStatus : uint16_t {
  DASH_SUCCESS = 200,
  DASH_QUOTA_LIMIT_EXCEPTION = 1,
  DASH_ILLEGAL_COMMAND = 2,
  DASH_NOT_REGISTERED = 3,
  DASH_ALREADY_REGISTERED = 4,
  DASH_NOT_AUTHENTICATED = 5,
  DASH_NOT_ALLOWED = 6,
  DASH_DEVICE_NOT_IN_NETWORK = 7,
  DASH_NO_ACTIVE_DASHBOARD = 8,
  DASH_INVALID_TOKEN = 9,
  DASH_ILLEGAL_COMMAND_BODY = 11,
  DASH_GET_GRAPH_DATA_EXCEPTION = 12,
  DASH_NTF_INVALID_BODY = 13,
  DASH_NTF_NOT_AUTHORIZED = 14,
  DASH_NTF_ECXEPTION = 15,
  DASH_TIMEOUT = 16,
  DASH_NO_DATA_EXCEPTION = 17,
  DASH_DEVICE_WENT_OFFLINE = 18,
  DASH_SERVER_EXCEPTION = 19,
  DASH_NOT_SUPPORTED_VERSION = 20,
  DASH_ENERGY_LIMIT = 21,
};

// Short names as numbers, first letter in the low byte: they compare equal to the first two (or
// four) bytes of a body read as a little-endian number.
#define DASH_STR_16(a, b) ((uint16_t)(((uint16_t)(uint8_t)(a)) | ((uint16_t)(uint8_t)(b) << 8)))
#define DASH_STR_32(a, b, c, d)                                          \
  ((uint32_t)(((uint32_t)(uint8_t)(a)) | ((uint32_t)(uint8_t)(b) << 8) | \
              ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24)))

// Hardware sub-commands.
#define DASH_HW_PM DASH_STR_16('p', 'm')
#define DASH_HW_DR DASH_STR_16('d', 'r')
#define DASH_HW_DW DASH_STR_16('d', 'w')
#define DASH_HW_AR DASH_STR_16('a', 'r')
#define DASH_HW_AW DASH_STR_16('a', 'w')
#define DASH_HW_VR DASH_STR_16('v', 'r')
#define DASH_HW_VW DASH_STR_16('v', 'w')

// Internal commands; a three-letter name counts its terminating NUL as the fourth byte.
#define DASH_INT_RTC DASH_STR_32('r', 't', 'c', 0)
#define DASH_INT_UTC DASH_STR_32('u', 't', 'c', 0)
#define DASH_INT_OTA DASH_STR_32('o', 't', 'a', 0)
#define DASH_INT_ACON DASH_STR_32('a', 'c', 'o', 'n')
#define DASH_INT_ADIS DASH_STR_32('a', 'd', 'i', 's')
#define DASH_INT_META DASH_STR_32('m', 'e', 't', 'a')

// Network byte order of the two 16-bit header fields, independent of the host's order.
inline uint16_t DashHtons(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
  uint16_t out = 0;
  std::memcpy(&out, b, 2);
  return out;
}
inline uint16_t DashNtohs(uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
