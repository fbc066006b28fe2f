# Firmware code (application, clients, kits) is built as it would be for the chip: no exceptions,
# no RTTI. Host-only code (platform backends, simulator, tests) is free of these limits.
function(sampler_firmware_target target)
  sampler_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  target_link_libraries(${target} PUBLIC device_platform)
endfunction()

function(sampler_host_target target)
  sampler_warnings(${target})
endfunction()
