# Hardening for what we ship: stack protector everywhere, _FORTIFY_SOURCE when
# optimising, full RELRO with immediate binding for the shared library and the tools.
option(TAVO_HARDEN "Build with stack protector, _FORTIFY_SOURCE, full RELRO and BIND_NOW" ON)
add_library(tavo_hardening INTERFACE)
if(TAVO_HARDEN)
  target_compile_options(tavo_hardening INTERFACE
    -fstack-protector-strong
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  target_link_options(tavo_hardening INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
