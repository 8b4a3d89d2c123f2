# Settings every target of the project shares.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_library(norvane_settings INTERFACE)
target_compile_definitions(norvane_settings INTERFACE _FILE_OFFSET_BITS=64)
if(NORVANE_SANITIZE)
  target_compile_options(norvane_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(norvane_settings INTERFACE -fsanitize=address,undefined)
endif()
