// The chip's side of a link to the host over semihosting files: it writes a request, waits for
// the answer and prints how far its own clock moved meanwhile. The host answers each request
// only after a delay of its own; a link that stops the chip's clock while the host answers
// shows the same few microseconds, run after run, whatever the host's delay.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "device/time.h"

extern "C" void initialise_monitor_handles();

extern "C" int target_image_main() {
  initialise_monitor_handles();
  // Opened in this order by both sides: each open of a pipe waits for the other end.
  FILE* request = fopen("link.req", "w");
  FILE* answer = fopen("link.ans", "r");
  if (request == nullptr || answer == nullptr) {
    printf("halted: no link\n");
    exit(2);
  }
  char line[64];
  for (unsigned i = 0; i < 3; ++i) {
    const uint32_t before = micros();
    fprintf(request, "request %u at %lu\n", i, static_cast<unsigned long>(before));
    fflush(request);
    if (fgets(line, sizeof line, answer) == nullptr) {
      printf("halted: the link closed\n");
      exit(3);
    }
    const uint32_t after = micros();
    printf("round %u: %lu us on the chip's clock, answer %s", i,
           static_cast<unsigned long>(after - before), line);
  }
  exit(0);
}
