// Where a request ends in the bytes come so far: a request cut anywhere is only incomplete, and
// whole at its last byte whatever follows it; a request past a bound is refused as soon as its
// bytes show it, before the rest comes.
#include "sim/dashboard/request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace sim::dashboard {
namespace {

using Kind = RequestRead::Kind;

// The cut at 0 counts too: no bytes at all read as incomplete, not as a refusal. The requests run
// under the default limits, so no bound gets in the way of a correct cut.
TEST(RequestReader, ARequestIsWholeAtItsLastByteAndOnlyIncompleteBefore) {
  const RequestLimits limits;
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"a read", "GET /state?token=abc HTTP/1.1\r\nHost: h:1\r\n\r\n"},
      {"a write by its length", "POST /pin HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\nabcde"},
      {"a chunked write with an extension",
       "POST /pin HTTP/1.1\r\nTransfer-Encoding: "
       "Chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"an empty chunked body",
       "POST /pin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a body of zero length", "POST /end HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 with a value past ASCII", "GET / HTTP/1.0\r\nX-Name: caf\xc3\xa9\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (size_t n = 0; n < c.request.size(); ++n) {
      const RequestRead r = read_request(std::string_view(c.request).substr(0, n), limits);
      // ASSERT rather than EXPECT: the first wrong cut ends the test, so one fault isn't reported
      // again for each later cut.
      ASSERT_EQ(r.kind, Kind::kIncomplete) << c.what << " cut at " << n << ": " << r.message;
    }
    // The end must come from the request's own framing, whatever lies behind it: nothing, a second
    // request, or a byte that could not begin one. An error in the tail must not spoil the whole
    // request before it.
    for (const std::string& after :
         {std::string(), std::string("GET / HTTP/1.1\r\n\r\n"), std::string("\x01garbage")}) {
      const RequestRead r = read_request(c.request + after, limits);
      ASSERT_EQ(r.kind, Kind::kWhole) << c.what << ": " << r.message;
      // The length leaves out the tail, so it is also the offset at which a following request
      // starts.
      EXPECT_EQ(r.length, c.request.size()) << c.what;
    }
  }
  // The target keeps its query string; it is not cut at the question mark.
  EXPECT_EQ(read_request(cases[0].request, limits).target, "/state?token=abc");
}

// Each refusal comes with no more bytes than show it: what follows is never waited for.
TEST(RequestReader, ARequestPastABoundIsRefusedAsSoonAsItsBytesShowIt) {
  RequestLimits limits;
  // The first case is 16 bytes of request line, 95 of A with its line end and 90 of B, 201 in all.
  // The head is refused at that byte although B's line has not ended.
  limits.max_head_bytes = 200;
  limits.max_headers = 3;
  // The bound covers the decoded body, so chunks of 5 and 6 are refused at the second size line.
  // The body as sent, with its chunk framing, may take twice as much, 20 bytes here: a size of 21
  // digits passes that. So does a last chunk line of 20 bytes, since the 2 bytes still to come
  // would make 22.
  limits.max_body_bytes = 10;
  // A line's CR LF counts towards its bound: 3 bytes of name and colon, 146 of value and 2 of line
  // end make 151. The request line is held to the same bound but answered with 414, not 431.
  limits.max_line_bytes = 150;
  const struct {
    const char* what;
    // Each entry must stop exactly at the byte that gives the request away. A byte more or less
    // would fail one of the two reads below.
    std::string bytes;  // all a client has sent so far
    int status;
  } cases[] = {
      {"a head over its bytes, no line end yet",
       "GET / HTTP/1.1\r\nA: " + std::string(90, 'a') + "\r\nB: " + std::string(87, 'b'), 431},
      {"a head over its bytes, in lines",
       "GET / HTTP/1.1\r\nA: " + std::string(90, 'a') + "\r\nB: " + std::string(85, 'b') + "\r\n",
       431},
      {"a header line over its bytes", "GET / HTTP/1.1\r\nA: " + std::string(146, 'a') + "\r\n",
       431},
      {"a request line over its bytes", "GET /" + std::string(146, 'a'), 414},
      {"a fourth header line", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", 431},
      {"a length over the body's bound, no body yet",
       "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
      {"a length of 20 digits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n", 400},
      {"a chunk over the body's bound, its data not sent",
       "POST / HTTP/1.1\r\n"
       "Transfer-Encoding: chunked\r\n\r\nb\r\n",
       413},
      {"chunks adding up past the bound",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n6\r\n", 413},
      {"a chunk size that never ends",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(20, '0'), 413},
      {"a last chunk whose closing line end would pass twice the bound",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0;" + std::string(16, 'x') + "\r\n",
       413},
      {"chunk data not ended by CR LF",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc", 400},
      {"a trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX", 400},
      {"a lone CR in a line still coming", "GET / HTTP/1.1\r\nA: b\rc", 400},
      {"a bare LF", "GET / HTTP/1.1\n", 400},
      {"a request line of two words", "GET /\r\n", 400},
      {"another HTTP version", "GET / HTTP/2.0\r\n", 505},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n", 400},
      {"a control character in a value", "GET / HTTP/1.1\r\nA: b\x01\r\n", 400},
      {"an expectation besides 100-continue", "GET / HTTP/1.1\r\nExpect: 200-ok\r\n", 417},
      {"Transfer-Encoding twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const auto& c : cases) {
    const RequestRead r = read_request(c.bytes, limits);
    EXPECT_EQ(r.kind, Kind::kRefused) << c.what;
    // Where a case comes near several bounds, the status tells which rule refused it, which the
    // kind alone would not.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.message;
    EXPECT_FALSE(r.message.empty()) << c.what;
    // One byte short of what shows it, the request was still only incomplete.
    EXPECT_EQ(read_request(c.bytes.substr(0, c.bytes.size() - 1), limits).kind, Kind::kIncomplete)
        << c.what;
  }
}

// The wait is signalled only while the head is whole and the body is not; the request itself still
// counts as incomplete. The expectation's value is matched whatever its case.
TEST(RequestReader, AClientWaitingToSendItsBodyIsToldToGoOn) {
  const RequestLimits limits;
  const std::string head =
      "POST /pin HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
  const RequestRead waiting = read_request(head, limits);
  EXPECT_EQ(waiting.kind, Kind::kIncomplete);
  EXPECT_TRUE(waiting.expects_continue);
  // The offset and length mark the whole header line within the bytes read, its CR LF included, so
  // cutting out that range leaves a well-formed head.
  EXPECT_EQ(head.substr(waiting.expect_at, waiting.expect_length), "Expect: 100-Continue\r\n");
  const RequestRead whole = read_request(head + "{}", limits);
  EXPECT_EQ(whole.kind, Kind::kWhole);
  // Once the two body bytes are there, nothing is left to ask for, though the Expect line is still
  // in the head.
  EXPECT_FALSE(whole.expects_continue);
  EXPECT_FALSE(
      read_request("GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", limits).expects_continue)
      << "no body to wait for";
}

}  // namespace
}  // namespace sim::dashboard
