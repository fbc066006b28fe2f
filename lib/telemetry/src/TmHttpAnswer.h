// Telemetry client: parsing of the HTTP API's answers (status line, "/lv" body).
#pragma once

// True for a status line "HTTP/<version> 2xx ...". Only the first line of the text is read,
// so the text may be the whole answer; the reason phrase may be of any length.
bool tmHttpStatusIsSuccess(const char* status_line);

// The last value in a whole HTTP answer: the body (after the first CR LF CR LF) is looked at
// within its first 20 characters; its second line, less the window's last character, is
// converted as atof does. ERROR_VALUE without the end of the headers, without two line feeds
// in the window, or for the value "null".
float tmHttpLastValue(const char* answer);
