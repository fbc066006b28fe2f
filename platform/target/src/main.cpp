// The application thread of the firmware image: setup once, then loop for as long as the chip
// runs, as the device OS does.
#include "target/runtime.h"

void setup();
void loop();

extern "C" int target_image_main() {
  setup();
  for (;;) loop();
}
