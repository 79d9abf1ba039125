#!/bin/sh
# Fails when an object compiled for a higher instruction-set level (a
# *_avx2.cpp or *_avx512.cpp unit) defines a weak or unique symbol: an inline
# function or template instance that the linker could pick for callers
# elsewhere, which must run on any x86-64 processor.
# Arguments: object files, or ;-separated lists of them (as CMake passes a
# target's objects); those built from other units are ignored.
status=0
checked=0
for object in $(printf '%s\n' "$@" | tr ';' '\n'); do
    case "$object" in
        *_avx2.cpp.o | *_avx512.cpp.o) ;;
        *) continue ;;
    esac
    checked=$((checked + 1))
    if ! symbols=$(nm -C --defined-only "$object"); then
        echo "cannot read $object"
        status=1
        continue
    fi
    shared=$(printf '%s\n' "$symbols" | awk '$2 ~ /^[WVu]$/')
    if [ -n "$shared" ]; then
        echo "$object defines symbols the linker may share with baseline code:"
        echo "$shared"
        status=1
    fi
done
if [ "$checked" -eq 0 ]; then
    echo "no *_avx2.cpp or *_avx512.cpp object among the arguments"
    exit 1
fi
echo "$checked AVX2 and AVX-512 object(s) checked"
exit $status
