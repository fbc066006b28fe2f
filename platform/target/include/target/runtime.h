// Entry points shared by the start-up code, the clock and the images built on the backend.
#pragma once

extern "C" {

// Starts the system timer; the start-up code calls it before any constructor runs, so that
// millis() and micros() work during static initialisation.
void target_clock_start();

// The image's own main, called by the reset handler once the C++ runtime is ready: the firmware's
// application thread, or a test image's runner. It should not return.
int target_image_main();

// Stops the chip for good after a fault (hard fault, memory exhausted, a pure virtual call).
// The firmware image halts in a tight loop; a test image replaces it to report the fault and
// exit the emulator with a failure.
[[noreturn]] void target_halt(const char* reason);

// The system timer's interrupt: one millisecond has passed.
void SysTick_Handler();
}
