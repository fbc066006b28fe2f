// DashApi: the application-facing layer of the Dash client. It carries out the hardware and
// internal commands that the server sends and offers virtualWrite, syncVirtual and sendInfo.
// It has no fields; it reaches the engine (Proto, its derived class) for every send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Dash/DashConfig.h"
#include "Dash/DashHandlers.h"
#include "Dash/DashParam.h"
#include "Dash/DashProtocolDefs.h"
#include "device/platform.h"

#define DASH_PROFILE_PAIR(key, value) key "\0" value "\0"

template <class Proto>
class DashApi {
 public:
  // The marker "dashinf" and its NUL, the device-information profile (every key and value with
  // its NUL), one more NUL and the closing NUL of the text: 83 bytes with the default settings.
  static constexpr char profile[] = "dashinf\0" DASH_PROFILE_PAIR("ver", DASH_VERSION)
      DASH_PROFILE_PAIR("h-beat", DASH_STRINGIFY(DASH_HEARTBEAT))
          DASH_PROFILE_PAIR("buff-in", DASH_STRINGIFY(DASH_MAX_READBYTES))
              DASH_PROFILE_PAIR("dev", DASH_INFO_DEVICE)
                  DASH_PROFILE_PAIR("build", DASH_BUILD_DATETIME) "\0";
  static constexpr size_t kProfileOffset = 8;
  // The bytes sent: from "ver" to the NUL after the build date and time (73 by default).
  static constexpr size_t kProfileLength = sizeof(profile) - kProfileOffset - 2;

  // Sends the value of a virtual pin: "vw", the pin, the value. An int goes out as "%i", a float
  // as "%2.3f", a text unchanged (left out when it does not fit in the 1024-byte list).
  void virtualWrite(int pin, int value) { sendVirtualWrite(pin, value); }
  // The device's long is 32 bits; it reads the same as an int.
  void virtualWrite(int pin, long value) { sendVirtualWrite(pin, value); }
  void virtualWrite(int pin, float value) { sendVirtualWrite(pin, value); }
  // Sent as the float it rounds to.
  void virtualWrite(int pin, double value) { sendVirtualWrite(pin, static_cast<float>(value)); }
  void virtualWrite(int pin, const char* value) { sendVirtualWrite(pin, value); }
  void virtualWrite(int pin, char* value) {
    sendVirtualWrite(pin, static_cast<const char*>(value));
  }

  // Asks the server for the current value of a virtual pin ("vr" and the pin).
  void syncVirtual(int pin) {
    proto().sendList(DASH_CMD_HARDWARE_SYNC, [pin](DashParam& cmd) {
      cmd.add("vr");
      cmd.add(pin);
    });
  }

  // Sends the device-information profile, with its final NUL.
  void sendInfo() {
    proto().sendCmd(DASH_CMD_INTERNAL, 0, profile + kProfileOffset, kProfileLength);
  }

  // Carries out one received hardware or bridge body of `len` bytes, a NUL following it.
  void processCmd(const void* buff, size_t len) {
    const DashParam param(buff, len);
    DashParam::iterator it = param.begin();
    if (it >= param.end()) return;
    const char* body = it.asStr();
    const uint16_t cmd16 = static_cast<uint16_t>(
        static_cast<uint8_t>(body[0]) | ((len > 1 ? static_cast<uint8_t>(body[1]) : 0u) << 8));
    ++it;
    if (it >= param.end()) return;  // no pin: ignored, whatever the sub-command
    const uint8_t pin = static_cast<uint8_t>(it.asInt());

    switch (cmd16) {
      case DASH_HW_PM:
        if (!setPinModes(it, param.end())) refuse();
        break;
      case DASH_HW_DR:
        replyPinRead("dw", pin, digitalRead(pin));
        break;
      case DASH_HW_AR:
        replyPinRead("aw", pin, analogRead(pin));
        break;
      case DASH_HW_DW:
        if (!(++it < param.end())) return;
        if (DashPinOwned(pin)) {
          refuse();
          break;
        }
        pinMode(pin, OUTPUT);
        digitalWrite(pin, it.asInt() != 0 ? HIGH : LOW);
        break;
      case DASH_HW_AW:
        if (!(++it < param.end())) return;
        if (DashPinOwned(pin)) {
          refuse();
          break;
        }
        pinMode(pin, OUTPUT);
        analogWrite(pin, static_cast<uint32_t>(it.asInt()));
        break;
      case DASH_HW_VR: {
        DashReq req = {pin};
        const WidgetReadHandler handler = GetReadHandler(pin);
        if (handler != nullptr && handler != DashWidgetRead) {
          handler(req);
        } else {
          DashWidgetReadDefault(req);
        }
        break;
      }
      case DASH_HW_VW: {
        ++it;
        const DashParam values = rest(buff, len, it);
        DashReq req = {pin};
        const WidgetWriteHandler handler = GetWriteHandler(pin);
        if (handler != nullptr && handler != DashWidgetWrite) {
          handler(req, values);
        } else {
          DashWidgetWriteDefault(req, values);
        }
        break;
      }
      default:
        refuse();
        break;
    }
  }

  // Routes one received internal-command body of `len` bytes to its hook.
  void processInternal(const void* buff, size_t len) {
    DashReq req = {0};
    if (len == 0) return;
    // The first four bytes; past a short body they count as NUL, as the receiver's NUL does.
    uint8_t code[4] = {0, 0, 0, 0};
    memcpy(code, buff, len < sizeof(code) ? len : sizeof(code));
    const uint32_t cmd32 = DASH_STR_32(code[0], code[1], code[2], code[3]);

    const DashParam param(buff, len);
    DashParam::iterator it = param.begin();
    ++it;
    const DashParam values = rest(buff, len, it);

    switch (cmd32) {
      case DASH_INT_RTC:
        DashWidgetWriteInternalPinRTC(req, values);
        break;
      case DASH_INT_UTC:
        DashWidgetWriteInternalPinUTC(req, values);
        break;
      case DASH_INT_OTA:
        DashWidgetWriteInternalPinOTA(req, values);
        break;
      case DASH_INT_ACON:
        DashWidgetWriteInternalPinACON(req, values);
        break;
      case DASH_INT_ADIS:
        DashWidgetWriteInternalPinADIS(req, values);
        break;
      case DASH_INT_META:
        DashWidgetWriteInternalPinMETA(req, values);
        break;
      default:
        break;
    }
  }

 private:
  Proto& proto() { return static_cast<Proto&>(*this); }

  // The engine builds the list once the message may go out (after its throttle's wait), in
  // the frame that it writes.
  template <typename T>
  void sendVirtualWrite(int pin, T value) {
    proto().sendList(DASH_CMD_HARDWARE, [pin, value](DashParam& cmd) {
      cmd.add("vw");
      cmd.add(pin);
      cmd.add(value);
    });
  }

  // Replies to "dr" / "ar": `kind`, the pin, the reading, with the request's id.
  void replyPinRead(const char* kind, uint8_t pin, int32_t reading) {
    char mem[16];
    DashParam rsp(mem, 0, sizeof(mem));
    rsp.add(kind);
    rsp.add(static_cast<int>(pin));
    rsp.add(static_cast<long>(reading));
    proto().sendCmd(DASH_CMD_HARDWARE, 0, rsp.getBuffer(), rsp.getLength() - 1);
  }

  // The answer to a command the device does not carry out: status "illegal command", no body.
  void refuse() {
    proto().sendCmd(DASH_CMD_RESPONSE, proto().msgIdOutOverride, nullptr, DASH_ILLEGAL_COMMAND);
  }

  // "pm": pin, mode, pin, mode ...; a pin without a mode, or an unknown mode, changes nothing.
  // A pin the application owns keeps its mode; false when the list named one.
  static bool setPinModes(DashParam::iterator it, const DashParam::iterator& end) {
    bool allowed = true;
    while (it < end) {
      const uint8_t pin = static_cast<uint8_t>(it.asInt());
      ++it;
      if (it < end && DashPinOwned(pin)) {
        allowed = false;
      } else if (it < end) {
        const char* mode = it.asStr();
        if (strcmp(mode, "in") == 0) {
          pinMode(pin, INPUT);
        } else if (strcmp(mode, "out") == 0 || strcmp(mode, "pwm") == 0) {
          pinMode(pin, OUTPUT);
        }
      }
      ++it;
    }
    return allowed;
  }

  // The values from `it` to the end of the body (empty when nothing is left).
  static DashParam rest(const void* buff, size_t len, const DashParam::iterator& it) {
    const char* start = it.asStr();
    const size_t offset = static_cast<size_t>(start - static_cast<const char*>(buff));
    return DashParam(start, offset < len ? len - offset : 0);
  }
};
