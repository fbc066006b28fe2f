// Telemetry client: the two payload encodings of the dot buffer (JSON body and pipe-separated
// text payload), built with every bound checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TmTypes.h"

// Room for one value text ("%g" style, at most 12 characters) with its NUL.
constexpr size_t TM_VALUE_TEXT_SIZE = 20;
// Room for one timestamp text (up to 10 digits of seconds, 3 of millis) with its NUL.
constexpr size_t TM_TIMESTAMP_TEXT_SIZE = 24;

// The text of one value: "%17g" of the value widened to double, with the spaces skipped;
// `out` holds TM_VALUE_TEXT_SIZE bytes.
void tmValueText(char* out, float value);

// The timestamp text: the seconds in decimal and exactly three digits of the milliseconds
// (1234 ms gives "234"). Returns false, writing "", when `seconds` is 0 (no timestamp).
// `out` holds TM_TIMESTAMP_TEXT_SIZE bytes.
bool tmTimestampText(char* out, uint32_t seconds, uint32_t millis);

// The JSON body of `count` dots: {"label":{"value":V,"timestamp":T,"context": {C}},...}.
// With no dots it is "{" alone. Returns false when the body and its NUL do not fit in `size`
// bytes; `out` then holds a cut text, still NUL-terminated within `size`.
bool tmBuildJsonBody(char* out, size_t size, const Value* dots, int count);

// The text payload: UA|POST|TOKEN|LABEL:NAME=>label:V$C@T,...|end. With no dots it ends at
// "=>". Returns false when it does not fit, as tmBuildJsonBody.
bool tmBuildTextPayload(char* out, size_t size, const char* token, const char* device_label,
                        const char* device_name, const Value* dots, int count);
