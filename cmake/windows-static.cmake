# Read after CMake's own Windows rules, which would otherwise prefer a DLL's import library
# (libz.dll.a) to the static archive beside it: find_library takes static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
