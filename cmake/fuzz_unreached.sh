#!/bin/sh
# The linker calls this for each symbol a fuzz program lacks (cmake/unit.cmake):
#   fuzz_unreached.sh undefined-symbol NAME
# A symbol of ours is missing there when no include reaches the source that
# defines it, since the fuzz build compiles only the sources that are reached.
[ "$1" = undefined-symbol ] || exit 0
name=$(printf '%s\n' "$2" | c++filt 2>/dev/null) || name=$2
echo "fuzz build: nothing defines $name. If it is ours, no fuzz target reaches its source:" \
  "the fuzz build compiles a unit's source only when a target includes its header, directly" \
  "or through a reached header or source (velmorin_fuzz_reach, cmake/unit.cmake); include the" \
  "header of the module that defines it where it is called." >&2
