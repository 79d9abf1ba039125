# Fails when an object built for AVX2 defines a weak or unique symbol: such a
# shared inline definition could be the copy the linker keeps for baseline
# callers, which would then run AVX2 instructions on any processor.
# Run as: cmake -DNM=<nm> -DOBJECTS=<objects joined by |> -P avx2_symbols_check.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
foreach(object IN LISTS objects)
  if(NOT object MATCHES "_avx2\\.cpp\\.o$")
    continue()
  endif()
  execute_process(COMMAND "${NM}" -C "${object}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REGEX MATCHALL "[^\n]* [WVu] [^\n]*" shared "${symbols}")
  # The exception personality reference is data, the same in every unit.
  list(FILTER shared EXCLUDE REGEX " DW\\.ref\\.")
  if(shared)
    string(REPLACE ";" "\n" shared "${shared}")
    message(FATAL_ERROR "${object} defines shared symbols:\n${shared}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no AVX2 objects among the given ones")
endif()
message(STATUS "${checked} AVX2 objects define no shared symbols")
