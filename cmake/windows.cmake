# What the Windows build adds: the check that a program needs no DLL but Windows' own.

# Windows' own DLLs a program here may import; any other (libstdc++-6.dll, libwinpthread-1.dll,
# zlib1.dll, libcrypto-3-x64.dll ...) would have to be shipped beside the .exe.
set(NORVANE_SYSTEM_DLLS
  advapi32 bcrypt crypt32 dbghelp gdi32 iphlpapi kernel32 msvcrt normaliz ntdll ole32 oleaut32
  rpcrt4 secur32 shell32 shlwapi user32 userenv version winhttp winmm wintrust ws2_32
  CACHE STRING "DLLs of Windows itself that the programs may import")

# After each link of the targets: their imports are read with objdump, and a program that
# needs another DLL is removed and fails the build.
function(norvane_check_system_dlls)
  foreach(target ${ARGN})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:${target}>
        "-DALLOWED=${NORVANE_SYSTEM_DLLS}" -P ${PROJECT_SOURCE_DIR}/cmake/check-system-dlls.cmake
      VERBATIM)
  endforeach()
endfunction()
