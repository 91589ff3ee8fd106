# SPDX-License-Identifier: Apache-2.0
# Copies the mingw-w64 runtime DLLs that qzthread.dll and the test programs
# load (the C++ library, the GCC support library and the POSIX-threads
# library) into the directory the programs are built in.
set(qz_runtime_dir "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
if(NOT qz_runtime_dir)
  message(FATAL_ERROR "a Windows cross build needs CMAKE_RUNTIME_OUTPUT_DIRECTORY, "
                      "so that every program finds qzthread.dll beside it")
endif()
file(MAKE_DIRECTORY "${qz_runtime_dir}")
foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll
                     libgcc_s_sjlj-1.dll libwinpthread-1.dll)
  execute_process(
    COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${dll}
    OUTPUT_VARIABLE qz_dll_path
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The compiler echoes a bare name back when it has no such file; only one
  # of the libgcc flavours exists for a given toolchain.
  if(IS_ABSOLUTE "${qz_dll_path}" AND EXISTS "${qz_dll_path}")
    file(COPY "${qz_dll_path}" DESTINATION "${qz_runtime_dir}")
  endif()
endforeach()
if(NOT EXISTS "${qz_runtime_dir}/libstdc++-6.dll")
  message(FATAL_ERROR "the compiler ${CMAKE_CXX_COMPILER} names no libstdc++-6.dll")
endif()
