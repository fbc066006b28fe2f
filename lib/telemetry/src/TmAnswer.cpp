// Answer parsing of the plain-TCP protocol.
#include "TmAnswer.h"

#include <cstdlib>
#include <cstring>

#include "TmConstants.h"

namespace {

// Walks the non-empty fields of a text split on one separator, without changing the text.
class FieldReader {
 public:
  FieldReader(const char* text, char sep) : p_(text != nullptr ? text : ""), sep_(sep) {}

  // The next non-empty field, as start and length; false when none is left.
  bool next(const char** start, size_t* len) {
    while (*p_ == sep_) ++p_;
    if (*p_ == '\0') return false;
    const char* end = p_;
    while (*end != '\0' && *end != sep_) ++end;
    *start = p_;
    *len = static_cast<size_t>(end - p_);
    p_ = end;
    return true;
  }

 private:
  const char* p_;
  char sep_;
};

bool fieldIs(const char* start, size_t len, const char* word) {
  return len == strlen(word) && memcmp(start, word, len) == 0;
}

// A value field: "null" (trailing line ends and spaces aside) or nothing at all is missing;
// anything else is converted as atof does.
float valueOf(const char* start, size_t len) {
  size_t trimmed = len;
  while (trimmed > 0 &&
         (start[trimmed - 1] == '\r' || start[trimmed - 1] == '\n' || start[trimmed - 1] == ' ')) {
    --trimmed;
  }
  if (trimmed == 0 || fieldIs(start, trimmed, "null")) return ERROR_VALUE;
  // Stops at the '|' that ends the field; a field without a number reads as 0.
  return static_cast<float>(atof(start));  // NOLINT(cert-err34-c)
}

// Length of the status field: the text up to the first '|', CR or LF (a server may end its
// answer with a line end).
size_t statusLength(const char* answer) {
  return strcspn(answer, "|\r\n");
}

}  // namespace

bool tmAnswerIsOk(const char* answer) {
  if (answer == nullptr) return false;
  return fieldIs(answer, statusLength(answer), "OK");
}

float tmParseLastValue(const char* answer) {
  if (!tmAnswerIsOk(answer)) return ERROR_VALUE;
  // The value follows a '|' right after the status; an "OK" ended by a line end has none.
  const char* bar = answer + statusLength(answer);
  if (*bar != '|') return ERROR_VALUE;
  const char* value = bar + 1;
  const char* end = strchr(value, '|');
  const size_t len = end != nullptr ? static_cast<size_t>(end - value) : strlen(value);
  return valueOf(value, len);
}

tcpMap tmParseMultipleValues(const char* answer) {
  tcpMap values;
  FieldReader fields(answer, '|');
  const char* start = nullptr;
  size_t len = 0;
  for (int position = 0; fields.next(&start, &len); ++position) {
    if (fieldIs(start, len, "OK")) {
      const char* value = nullptr;
      size_t value_len = 0;
      values[position] = fields.next(&value, &value_len) ? valueOf(value, value_len) : ERROR_VALUE;
    } else if (fieldIs(start, len, "ERROR")) {
      fields.next(&start, &len);  // the reason
      values[position] = ERROR_VALUE;
    }
  }
  return values;
}

tcpMap tmErrorValuesFor(const char* variable_labels) {
  tcpMap values;
  FieldReader labels(variable_labels, ',');
  const char* start = nullptr;
  size_t len = 0;
  for (int position = 0; labels.next(&start, &len); ++position) values[position] = ERROR_VALUE;
  return values;
}
