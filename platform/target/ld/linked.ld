/* The firmware image: the application's share of the Cortex-M4F (1 MB flash, 256 KB RAM).
 * The device OS gives the application at most 256 KB of flash, 60 to 80 KB of free RAM and an
 * application-thread stack of 6144 bytes; the image is laid out inside exactly that share. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 96K
}

__app_stack_size = 6144;
/* The heap must keep at least this much of the RAM share. */
__app_heap_min = 60K;

INCLUDE sections.ld
