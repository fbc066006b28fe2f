/* A test image on the emulated chip: the whole of the chip's flash and RAM, and a larger stack
 * than the application's, since test cases keep their fixtures on the stack. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 1024K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

__app_stack_size = 32K;
__app_heap_min = 64K;

INCLUDE sections.ld
