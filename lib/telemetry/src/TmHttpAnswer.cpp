// Answer parsing of the HTTP API.
#include "TmHttpAnswer.h"

#include <cstdlib>
#include <cstring>

#include "TmConstants.h"

namespace {
constexpr size_t kWindow = 20;  // characters of the body in which the value is looked for
}  // namespace

bool tmHttpStatusIsSuccess(const char* status_line) {
  if (status_line == nullptr || strncmp(status_line, "HTTP/", 5) != 0) return false;
  // The code follows the version's space on the first line; a space on a later line does not
  // count, so a whole answer can be judged as it is.
  const char* space = status_line + strcspn(status_line, " \r\n");
  if (*space != ' ') return false;
  const char* code = space + 1;
  for (int i = 0; i < 3; ++i) {
    if (code[i] < '0' || code[i] > '9') return false;
  }
  const char after = code[3];
  return code[0] == '2' && (after == ' ' || after == '\r' || after == '\n' || after == '\0');
}

float tmHttpLastValue(const char* answer) {
  if (answer == nullptr) return ERROR_VALUE;
  const char* end_of_headers = strstr(answer, "\r\n\r\n");
  if (end_of_headers == nullptr) return ERROR_VALUE;
  char window[kWindow + 1];
  strncpy(window, end_of_headers + 4, kWindow);
  window[kWindow] = '\0';
  char* first_lf = strchr(window, '\n');
  if (first_lf == nullptr || strchr(first_lf + 1, '\n') == nullptr) return ERROR_VALUE;
  window[strlen(window) - 1] = '\0';  // the window's last character is dropped
  const char* value = first_lf;
  while (*value == '\n' || *value == '\r' || *value == ' ' || *value == '\t') ++value;
  if (strncmp(value, "null", 4) == 0) return ERROR_VALUE;
  // A line without a number reads as 0.
  return static_cast<float>(atof(first_lf));  // NOLINT(cert-err34-c)
}
