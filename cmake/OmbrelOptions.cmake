# One interface target carries the warnings, the sanitizer flags and the include root.
add_library(ombrel_options INTERFACE)
if(OMBREL_SANITIZER STREQUAL "fuzzer")
  # The fuzz build uses clang, whose warnings differ from g++'s; the g++ builds enforce them.
  target_compile_options(ombrel_options INTERFACE -Wall -Wno-unknown-warning-option)
else()
  target_compile_options(ombrel_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow=local $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wno-missing-field-initializers)
endif()
# Warnings stop the build only where we choose (the dev, CI and sanitizer presets): a packager's
# newer or older compiler must not fail on a warning we have never seen.
if(OMBREL_WERROR)
  target_compile_options(ombrel_options INTERFACE -Werror)
endif()
# GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string's inlined copies (GCC bug
# 105329, fixed in 13); the warning stays on in every other build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ombrel_options INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()
target_include_directories(ombrel_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(ombrel_options INTERFACE
  OMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OMBREL_VERSION="${PROJECT_VERSION}")

if(OMBREL_SANITIZER STREQUAL "address")
  # UBSan's null check is left to ASan, which reports a null access as a SEGV with its stack: with
  # GCC the check on every dereference costs a fifth to a third of the compile time of this tree.
  set(_san -fsanitize=address,undefined -fno-sanitize=null -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(OMBREL_SANITIZER STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(OMBREL_SANITIZER STREQUAL "fuzzer")
  set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(NOT OMBREL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "OMBREL_SANITIZER must be empty, address, thread or fuzzer")
endif()
if(_san)
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::function in
  # std::regex) once sanitizer instrumentation is on; the normal build keeps the warning.
  add_compile_options(${_san} -Wno-maybe-uninitialized)
  add_link_options(${_san})
endif()

# Debug sections are compressed: the test executables each carry the core, and uncompressed
# they make a full test run (normal and sanitizer trees) need several gigabytes of disk.
add_compile_options(-gz)
add_link_options(-gz)

# Sources of a layer are the files of its folder; a new module needs no CMake change.
function(ombrel_glob out dir)
  file(GLOB _files CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
