// Console tracing helpers of the Telemetry client.
#include "TmDebug.h"

#include <cstring>

#include "device/serial.h"

namespace {
// Tokens up to this length are shown as "****" alone: four characters would give away too much.
constexpr size_t kShortToken = 8;
constexpr size_t kShownChars = 4;
}  // namespace

void tmMaskToken(const char* token, char* out) {
  size_t shown = 0;
  if (token != nullptr && strlen(token) > kShortToken) shown = kShownChars;
  if (shown > 0) memcpy(out, token, shown);
  memcpy(out + shown, "****", 5);
}

void tmPrintRedacted(const char* text, const char* token) {
  if (text == nullptr) return;
  const size_t token_len = token != nullptr ? strlen(token) : 0;
  char masked[TM_MASKED_TOKEN_SIZE];
  tmMaskToken(token, masked);
  const char* rest = text;
  while (token_len > 0) {
    const char* hit = strstr(rest, token);
    if (hit == nullptr) break;
    Serial.write(reinterpret_cast<const uint8_t*>(rest), static_cast<size_t>(hit - rest));
    Serial.print(masked);
    rest = hit + token_len;
  }
  Serial.print(rest);
}
