# Tidies scdoc's roff for mandoc -T lint: drops the paragraph macros that scdoc puts
# where no paragraph starts (after .TH and .SH, before .SH and another .P, and at the
# end), and moves the one that ends an indented block after its .RE, where it still
# parts the block from the next. The rendered page stays as it was.
#   cmake -DIN=raw -DOUT=page -P tidy.cmake
file(READ "${IN}" roff)
set(previous "")
while(NOT roff STREQUAL previous)
  set(previous "${roff}")
  # (Newer scdoc writes .PP where older wrote .P; the two are the same macro.)
  string(REGEX REPLACE "\n\\.PP\n" "\n.P\n" roff "${roff}")
  string(REGEX REPLACE "\n\\.P\n\\.RE\n" "\n.RE\n.P\n" roff "${roff}")
  string(REGEX REPLACE "\n\\.P\n(\\.SH|\\.SS|\\.P\n)" "\n\\1" roff "${roff}")
  string(REGEX REPLACE "\n(\\.TH [^\n]*|\\.SH [^\n]*|\\.SS [^\n]*)\n\\.P\n" "\n\\1\n" roff "${roff}")
  string(REGEX REPLACE "\n\\.P\n$" "\n" roff "${roff}")
endwhile()
file(WRITE "${OUT}" "${roff}")
