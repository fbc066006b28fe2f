// Device platform: the USB serial console.
#pragma once

#include <cstddef>
#include <cstdint>

// Text console. Lines written with println end with CR LF.
class SerialConsole {
 public:
  void begin(uint32_t baud);
  // True once the USB serial port is enabled.
  explicit operator bool();
  void setTimeout(uint32_t ms);

  size_t write(uint8_t byte);
  size_t write(const uint8_t* data, size_t len);

  size_t print(const char* text);
  size_t print(char c);
  size_t print(int value);
  size_t print(unsigned int value);
  size_t print(long value);
  size_t print(unsigned long value);

  size_t println();
  size_t println(const char* text);
  size_t println(char c);
  size_t println(int value);
  size_t println(unsigned int value);
  size_t println(long value);
  size_t println(unsigned long value);
};

extern SerialConsole Serial;
