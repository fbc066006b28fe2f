// Portable cases of the Telemetry client: both payload encodings, the answer parsers of the TCP
// and HTTP transports, and the missing-value marker.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "TmAnswer.h"
#include "TmConstants.h"
#include "TmHttpAnswer.h"
#include "TmPayload.h"
#include "portable_cases.h"

namespace {

using portable::Result;

// Builds sample dots and answer texts, passes them to the client's encoders and parsers, and
// compares the results with fixed strings and floats. Dots made here have neither context nor
// timestamp unless a case asks for them. The encoders write into a buffer owned by the case and
// return whether the payload fitted, so the return value and the text are checked separately. On
// the parsing side, ERROR_VALUE stands for an answer without a usable value, and the last case
// pins its exact bits because the others compare against it.
Value dot(const char* label, float value, const char* context = nullptr, uint32_t seconds = 0,
          uint32_t millis = 0) {
  return Value{label, context, value, seconds, millis};
}

void textPayloadOfTheLevelCycle(Result& r) {
  const Value dots[] = {dot("Level_cm", 123.456f), dot("Rssi", 37.5f), dot("SigS", 50.0f)};
  char out[MAX_BUFFER_SIZE];
  PCHECK(r, tmBuildTextPayload(out, sizeof out, "TOKEN", "LABEL", "NAME", dots, 3));
  PCHECK_TEXT(r, out,
              "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>Level_cm:123.456,Rssi:37.5,SigS:50|end");
  // The first dot has a time and no context, the second a context and no time, so each optional
  // part is seen without the other. The time follows "@" as seconds and three digits of
  // milliseconds, and the context follows "$".
  const Value stamped[] = {dot("Level_cm", 12.5f, nullptr, 1700000000, 0),
                           dot("Rssi", -71.0f, "CONTEXT_TEXT")};
  PCHECK(r, tmBuildTextPayload(out, sizeof out, "TOKEN", "LABEL", "NAME", stamped, 2));
  PCHECK_TEXT(r, out,
              "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>Level_cm:12.5@1700000000000,"
              "Rssi:-71$CONTEXT_TEXT|end");
  // The same buffer is used again, so the text must start afresh. Without dots the result is the
  // head alone, with no "|end", and still counts as a success.
  PCHECK(r, tmBuildTextPayload(out, sizeof out, "TOKEN", "LABEL", "NAME", dots, 0));
  PCHECK_TEXT(r, out, "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>");
}

void jsonBodyWithTimestampAndContext(Result& r) {
  // The three dots cover both extras, none, and a time alone. Milliseconds of 42 are padded to
  // "042", and 1234 leaves "234" without raising the seconds. The context text goes between its
  // braces as it is, without quotes.
  const Value dots[] = {dot("Level_cm", 12.5f, "CONTEXT_TEXT", 1700000000, 42), dot("Rssi", -71.0f),
                        dot("L", 1.0f, nullptr, 1700000000, 1234)};
  char out[MAX_BUFFER_SIZE];
  PCHECK(r, tmBuildJsonBody(out, sizeof out, dots, 3));
  PCHECK_TEXT(r, out,
              "{\"Level_cm\":{\"value\":12.5,\"timestamp\":1700000000042,\"context\": "
              "{CONTEXT_TEXT}},\"Rssi\":{\"value\":-71},\"L\":{\"value\":1,\"timestamp\":"
              "1700000000234}}");
  PCHECK(r, tmBuildJsonBody(out, sizeof out, dots, 0));
  PCHECK_TEXT(r, out, "{");
}

void payloadThatDoesNotFitStaysInItsBlock(Result& r) {
  // A block of 64 bytes followed by guard bytes that must stay untouched.
  char block[64 + 16];
  // The fill contains no NUL, so the one found after the first call must have been written by the
  // encoder. The same value serves as the guard pattern behind the 64 bytes.
  memset(block, 0x5A, sizeof block);
  const Value dots[] = {dot("a_rather_long_label_for_a_small_block", -1.23456e-30f, "ctx", 1, 1)};
  PCHECK(r, !tmBuildTextPayload(block, 64, "TOKEN", "dev", "dev", dots, 1));
  PCHECK(r, memchr(block, '\0', 64) != nullptr);  // NUL-terminated within the block
  PCHECK(r, !tmBuildJsonBody(block, 64, dots, 1));
  PCHECK(r, memchr(block, '\0', 64) != nullptr);  // NUL-terminated within the block
  int intact = 0;
  // Counts the guard bytes after both encoders have failed, so an overrun by either of them shows
  // up here.
  for (size_t i = 64; i < sizeof block; ++i) intact += block[i] == 0x5A ? 1 : 0;
  PCHECK_INT(r, intact, 16);
  // The exact fit: a payload of 63 characters and its NUL fill the block.
  const char* head = "TelemetryDevice/3.2|POST|T|d:d=>";  // 32 characters
  char label[64];
  // 63 - 32 - 6 gives a label of 25 characters. The value 1 prints as a single digit, which keeps
  // the rest of the payload at a known length.
  const size_t label_len = 63 - strlen(head) - strlen(":1|end");
  memset(label, 'x', label_len);
  label[label_len] = '\0';
  const Value fits[] = {dot(label, 1.0f)};
  PCHECK(r, tmBuildTextPayload(block, 64, "T", "d", "d", fits, 1));
  PCHECK_INT(r, strlen(block), 63);
  // One more character makes the payload 64 long. With its NUL it needs 65 bytes, so the encoder
  // must now refuse it.
  label[label_len] = 'x';
  label[label_len + 1] = '\0';
  const Value over[] = {dot(label, 1.0f)};
  PCHECK(r, !tmBuildTextPayload(block, 64, "T", "d", "d", over, 1));
}

void tcpAnswers(Result& r) {
  PCHECK(r, tmAnswerIsOk("OK"));
  PCHECK(r, tmAnswerIsOk("OK|12.5"));
  PCHECK(r, tmAnswerIsOk("OK\r\n"));  // the status ends at a line end too
  PCHECK(r, tmAnswerIsOk("OK\n"));
  // The status has to be exactly "OK" in capitals, up to a bar, a line end or the end of the text.
  // A longer word, a trailing blank or a null pointer all count as failure.
  PCHECK(r, !tmAnswerIsOk("NOK"));
  PCHECK(r, !tmAnswerIsOk("OKAY"));
  PCHECK(r, !tmAnswerIsOk("OK "));
  PCHECK(r, !tmAnswerIsOk("ok"));
  PCHECK(r, !tmAnswerIsOk("ERROR|token"));
  PCHECK(r, !tmAnswerIsOk(""));
  PCHECK(r, !tmAnswerIsOk(nullptr));

  struct Case {
    const char* answer;
    float value;
  };
  // A real zero, as in "OK|0", stays 0 and is not taken for a missing value. A number behind a
  // status other than OK is ignored, so "ERROR|12.5" gives the marker.
  const Case cases[] = {
      {"OK|12.5", 12.5f},
      {"OK|-71.25\r\n", -71.25f},
      {"OK|0", 0.0f},
      {"OK|1e3|", 1000.0f},
      {"OK|null", ERROR_VALUE},
      {"OK|null\r\n", ERROR_VALUE},
      {"OK|", ERROR_VALUE},
      {"OK", ERROR_VALUE},
      {"OK\r\n", ERROR_VALUE},  // a success, but no value follows
      {"ERROR|12.5", ERROR_VALUE},
      {"OK|3.14159", 3.14159f},
      {"OK|-3.40282e+38", -3.40282e+38f},
  };
  for (const Case& c : cases) PCHECK_FLOAT(r, tmParseLastValue(c.answer), c.value);
}

void tcpAnswerOfSeveralVariables(Result& r) {
  // Positions run from 0: 12.5, null, the error with its reason, -3, junk, and the bare OK at 5.
  // The error's reason belongs to its position, and the empty field between the two bars takes
  // none. Position 4 has no entry, which leaves five values for six positions.
  const tcpMap values = tmParseMultipleValues("OK|12.5|OK|null|ERROR|reason||OK|-3|junk|OK");
  PCHECK_INT(r, values.size(), 5);
  const int positions[] = {0, 1, 2, 3, 5};
  const float wanted[] = {12.5f, ERROR_VALUE, ERROR_VALUE, -3.0f, ERROR_VALUE};
  for (int i = 0; i < 5; ++i) {
    const auto found = values.find(positions[i]);
    // The check returns whether it held, so the iterator is read only if the entry exists.
    if (PCHECK(r, found != values.end())) PCHECK_FLOAT(r, found->second, wanted[i]);
  }
  PCHECK(r, values.find(4) == values.end());  // "junk" only takes a position
  // Empty names between or after commas take no position, so the three real names get 0, 1 and 2.
  const tcpMap missing = tmErrorValuesFor("Level_cm,,Rssi,SigS,");
  PCHECK_INT(r, missing.size(), 3);
  PCHECK(r, missing.count(2) == 1 && missing.find(2)->second == ERROR_VALUE);
  // An empty answer gives an empty map rather than a marker at position 0.
  PCHECK_INT(r, tmParseMultipleValues("").size(), 0);
}

void httpAnswers(Result& r) {
  PCHECK(r, tmHttpStatusIsSuccess("HTTP/1.1 200 OK\r\n"));
  PCHECK(r, tmHttpStatusIsSuccess("HTTP/1.0 204"));
  PCHECK(r, tmHttpStatusIsSuccess("HTTP/1.1 200 Everything went well and the dots are stored "
                                  "for the device\r\n"));          // a reason of any length
  PCHECK(r, !tmHttpStatusIsSuccess("HTTP/1.1\r\nX: 200 OK\r\n"));  // the code is on line one
  // A success is a code of exactly three digits starting with 2: 200 and 204 pass, while 2000 and
  // 20 do not, though they begin alike.
  PCHECK(r, !tmHttpStatusIsSuccess("HTTP/1.1 404 Not Found"));
  PCHECK(r, !tmHttpStatusIsSuccess("HTTP/1.1 2000"));
  PCHECK(r, !tmHttpStatusIsSuccess("HTTP/1.1 20"));
  PCHECK(r, !tmHttpStatusIsSuccess("FTP/1.1 200 OK"));
  PCHECK(r, !tmHttpStatusIsSuccess(nullptr));

  struct Case {
    const char* answer;
    float value;
  };
  // The body is in chunks: "5" is the length of "21.75", and "0" closes the body. The value is the
  // line after the length, and it counts only with its own line end, since a number cut off on the
  // way could look complete.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n5\r\n21.75\r\n0\r\n\r\n", 21.75f},
      {"HTTP/1.1 200 OK\r\n\r\n4\r\nnull\r\n0\r\n", ERROR_VALUE},
      {"HTTP/1.1 200 OK\r\n\r\n5\r\n21.75", ERROR_VALUE},  // one line feed in the window
      {"HTTP/1.1 200 OK\r\n5\r\n21.75\r\n", ERROR_VALUE},  // no end of the headers
  };
  for (const Case& c : cases) PCHECK_FLOAT(r, tmHttpLastValue(c.answer), c.value);
}

void missingValueMarker(Result& r) {
  uint32_t bits = 0;
  // Copying the bytes shows the stored pattern without converting the number.
  memcpy(&bits, &ERROR_VALUE, sizeof bits);
  // Both sides are cast to int32_t, so this pattern, too large for that type, is compared as the
  // same negative number. Floats of this size are 32 apart, and 340282336 is 32 * 10633823, so the
  // decimal literal below is exact.
  PCHECK_INT(r, bits, 0xCDA2425Fu);
  PCHECK_FLOAT(r, ERROR_VALUE, -340282336.0f);
}

const portable::Case kCases[] = {
    {"telemetry", "text payload of the level cycle", textPayloadOfTheLevelCycle},
    {"telemetry", "JSON body with timestamp and context", jsonBodyWithTimestampAndContext},
    {"telemetry", "payload that does not fit", payloadThatDoesNotFitStaysInItsBlock},
    {"telemetry", "TCP answers", tcpAnswers},
    {"telemetry", "TCP answer of several variables", tcpAnswerOfSeveralVariables},
    {"telemetry", "HTTP answers", httpAnswers},
    {"telemetry", "missing-value marker", missingValueMarker},
};

}  // namespace

// The length comes from the array itself, so a new entry in the table is counted without a change
// here.
portable::CaseList telemetryCases() {
  return {kCases, sizeof kCases / sizeof kCases[0]};
}
