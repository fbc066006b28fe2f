# Cross build for the device's Cortex-M4F (hard-float FPU) with the arm-none-eabi GCC toolchain
# and newlib-nano. Used by the "target" preset: cmake --preset target.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_AR arm-none-eabi-ar)
set(CMAKE_RANLIB arm-none-eabi-ranlib)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_SIZE arm-none-eabi-size)

# A bare chip cannot run the compiler's test programs: check the compilers with a library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(SAMPLER_TARGET_CPU "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")

# Every function and object in a section of its own, so the linker drops what nothing uses; each
# object's stack usage and call graph (.su, .ci beside it) feed the footprint report.
set(_sampler_target_common "${SAMPLER_TARGET_CPU} -ffunction-sections -fdata-sections")
string(APPEND _sampler_target_common " -fstack-usage -fcallgraph-info=su")
# No POSIX extensions are asked for: newlib then declares only standard C functions, so a
# firmware call to a POSIX one (strnlen and the like) fails here even though the host's C
# library declares it.
set(CMAKE_C_FLAGS_INIT "${_sampler_target_common}")
set(CMAKE_CXX_FLAGS_INIT "${_sampler_target_common} -fno-exceptions -fno-rtti")
set(CMAKE_ASM_FLAGS_INIT "${SAMPLER_TARGET_CPU}")
# newlib-nano; its printf formats floats only when _printf_float is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${SAMPLER_TARGET_CPU} --specs=nano.specs -u _printf_float -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
