# TAMRIX_FUZZ=ON: every library is built with libFuzzer's coverage instrumentation and with
# AddressSanitizer and UndefinedBehaviorSanitizer; the targets in fuzz/ link libFuzzer itself.
# Needs clang (clang-14 on the build machine).
if(TAMRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAMRIX_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-14 "
                        "-DCMAKE_C_COMPILER=clang-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
