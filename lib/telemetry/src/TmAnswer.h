// Telemetry client: parsing of the plain-TCP protocol's answers ("OK", "ERROR|reason",
// "OK|value|OK|null|...").
#pragma once

#include "TmTypes.h"

// True when the answer's status field (the text before the first '|', CR or LF, or the whole
// answer) is exactly "OK": "OK", "OK|...", "OK\r\n" and "OK\n" are successes.
bool tmAnswerIsOk(const char* answer);

// The value of a one-variable last-value answer "OK|value": ERROR_VALUE unless the status is
// "OK" and a value other than "null" follows.
float tmParseLastValue(const char* answer);

// The values of a several-variable answer, keyed by position: "OK|v" stores v ("null" and a
// missing value token store ERROR_VALUE), "ERROR|reason" stores ERROR_VALUE, any other token
// stores nothing and only takes a position. Runs of '|' count as one separator.
tcpMap tmParseMultipleValues(const char* answer);

// ERROR_VALUE under positions 0, 1, 2, ... for each label of a comma-separated list (runs of
// commas count as one separator, empty labels are skipped).
tcpMap tmErrorValuesFor(const char* variable_labels);
