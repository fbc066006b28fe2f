// The payload encodings of the Telemetry client, appended in place into a bounded block.
#include "TmPayload.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "TmConstants.h"

namespace {

// Appends texts into a fixed block. Once a text does not fit, it stops and reports failure;
// the block always stays NUL-terminated within its size.
class Appender {
 public:
  Appender(char* buf, size_t size) : buf_(buf), size_(size), len_(0), ok_(size > 0) {
    if (size_ > 0) buf_[0] = '\0';
  }

  void text(const char* s) {
    if (!ok_) return;
    if (s == nullptr) s = "";
    const size_t n = strlen(s);
    if (n >= size_ - len_) {  // the text and the NUL need n + 1 bytes
      ok_ = false;
      return;
    }
    memcpy(buf_ + len_, s, n + 1);
    len_ += n;
  }

  bool ok() const { return ok_; }

 private:
  char* buf_;
  size_t size_;
  size_t len_;
  bool ok_;
};

void appendValue(Appender& out, float value) {
  char text[TM_VALUE_TEXT_SIZE];
  tmValueText(text, value);
  out.text(text);
}

void appendTimestamp(Appender& out, const char* prefix, const Value& dot) {
  char text[TM_TIMESTAMP_TEXT_SIZE];
  if (!tmTimestampText(text, dot.dot_timestamp_seconds, dot.dot_timestamp_millis)) return;
  out.text(prefix);
  out.text(text);
}

}  // namespace

void tmValueText(char* out, float value) {
  char scratch[TM_VALUE_TEXT_SIZE];
  // Any float fits: "%17g" writes at most 17 characters, padding included.
  (void)snprintf(scratch, sizeof scratch, "%17g", static_cast<double>(value));
  // snprintf always ends the text with a NUL within the scratch, so the loop returns from
  // inside; the bound and the closing NUL after it are guards, not counted.
  size_t j = 0;
  for (size_t i = 0; i < sizeof scratch; ++i) {  // LCOV_EXCL_BR_LINE
    const char c = scratch[i];
    if (c != ' ') out[j++] = c;
    if (c == '\0') return;
  }
  out[TM_VALUE_TEXT_SIZE - 1] = '\0';  // LCOV_EXCL_LINE
}

bool tmTimestampText(char* out, uint32_t seconds, uint32_t millis) {
  out[0] = '\0';
  if (seconds == 0) return false;
  // Always fits: at most 10 digits of seconds and 3 of millis.
  (void)snprintf(out, TM_TIMESTAMP_TEXT_SIZE, "%" PRIu32 "%d%d%d", seconds,
                 static_cast<int>(millis / 100 % 10), static_cast<int>(millis / 10 % 10),
                 static_cast<int>(millis % 10));
  return true;
}

bool tmBuildJsonBody(char* out, size_t size, const Value* dots, int count) {
  Appender json(out, size);
  json.text("{");
  for (int i = 0; i < count; ++i) {
    const Value& dot = dots[i];
    json.text("\"");
    json.text(dot.variable_label);
    json.text("\":{\"value\":");
    appendValue(json, dot.dot_value);
    appendTimestamp(json, ",\"timestamp\":", dot);
    if (dot.dot_context != nullptr) {
      json.text(",\"context\": {");
      json.text(dot.dot_context);
      json.text("}");
    }
    json.text("}");
    json.text(i + 1 < count ? "," : "}");
  }
  return json.ok();
}

bool tmBuildTextPayload(char* out, size_t size, const char* token, const char* device_label,
                        const char* device_name, const Value* dots, int count) {
  Appender text(out, size);
  text.text(USER_AGENT);
  text.text("|POST|");
  text.text(token);
  text.text("|");
  text.text(device_label);
  text.text(":");
  text.text(device_name);
  text.text("=>");
  for (int i = 0; i < count; ++i) {
    const Value& dot = dots[i];
    text.text(dot.variable_label);
    text.text(":");
    appendValue(text, dot.dot_value);
    if (dot.dot_context != nullptr) {
      text.text("$");
      text.text(dot.dot_context);
    }
    appendTimestamp(text, "@", dot);
    text.text(i + 1 < count ? "," : "|end");
  }
  return text.ok();
}
