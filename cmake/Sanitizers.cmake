# TAVO_SANITIZE: a comma-separated list for -fsanitize= (for instance
# "address,undefined" or "thread"), applied to everything built here. Any error stops
# the program (-fno-sanitize-recover) so that a test cannot pass over it.
set(TAVO_SANITIZE "" CACHE STRING "Sanitizers to build with, for -fsanitize=")
if(TAVO_SANITIZE)
  add_compile_options(-fsanitize=${TAVO_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TAVO_SANITIZE})
endif()
