# Build settings shared by every target, and the helpers that turn a source folder ("room") into a
# static library plus one test program.

add_library(ovrim_build INTERFACE)
target_include_directories(ovrim_build INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(ovrim_build INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 pairs a coroutine frame's allocation with the wrong deallocation in this check and warns
  # on every Asio coroutine; the frames are allocated and freed by the same operator pair.
  target_compile_options(ovrim_build INTERFACE -Wno-mismatched-new-delete)
endif()
if(OVRIM_WERROR)
  target_compile_options(ovrim_build INTERFACE -Werror)
endif()
if(OVRIM_SANITIZE)
  target_compile_options(ovrim_build INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined)
  target_link_options(ovrim_build INTERFACE -fsanitize=address,undefined)
endif()
target_compile_definitions(ovrim_build INTERFACE OVRIM_VERSION="${PROJECT_VERSION}")

# Header-only dependencies: a folder holding only their own headers, so the MinGW build never sees
# the rest of /usr/include.
set(OVRIM_TP_INC ${CMAKE_BINARY_DIR}/third_party_include)
file(MAKE_DIRECTORY ${OVRIM_TP_INC})
foreach(_hdr asio asio.hpp nlohmann)
  if(NOT EXISTS ${OVRIM_TP_INC}/${_hdr})
    file(CREATE_LINK /usr/include/${_hdr} ${OVRIM_TP_INC}/${_hdr} SYMBOLIC)
  endif()
endforeach()
add_library(ovrim_thirdparty INTERFACE)
target_include_directories(ovrim_thirdparty SYSTEM INTERFACE ${OVRIM_TP_INC})
target_compile_definitions(ovrim_thirdparty INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# libgcrypt: static archives for Windows (the import library would need the DLL at run time).
if(WIN32)
  find_library(OVRIM_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(OVRIM_GPGERROR_LIB NAMES libgpg-error.a REQUIRED)
  add_library(ovrim_gcrypt INTERFACE)
  target_link_libraries(ovrim_gcrypt INTERFACE ${OVRIM_GCRYPT_LIB} ${OVRIM_GPGERROR_LIB} ws2_32 bcrypt)
  target_link_libraries(ovrim_thirdparty INTERFACE ws2_32 mswsock)
else()
  find_library(OVRIM_GCRYPT_LIB NAMES gcrypt REQUIRED)
  find_library(OVRIM_GPGERROR_LIB NAMES gpg-error REQUIRED)
  add_library(ovrim_gcrypt INTERFACE)
  target_link_libraries(ovrim_gcrypt INTERFACE ${OVRIM_GCRYPT_LIB} ${OVRIM_GPGERROR_LIB})
  find_package(Threads REQUIRED)
  target_link_libraries(ovrim_thirdparty INTERFACE Threads::Threads)
endif()

# Tests run with a per-test temporary HOME-like root; each test program also gets the source tree.
set(OVRIM_TEST_ENV "OVRIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")

# ovrim_room(NAME <room> [DEPS <targets>...] [TEST_DEPS <targets>...])
# Compiles every *.cpp of src/<room> (and of its linux/ or windows/ subfolder for this build) into
# the static library ovrim_<room>; every *_test.cpp becomes part of the test program <room>_tests.
function(ovrim_room)
  cmake_parse_arguments(A "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(WIN32)
    set(_os windows)
  else()
    set(_os linux)
  endif()
  file(GLOB _all CONFIGURE_DEPENDS ${_dir}/*.cpp ${_dir}/${_os}/*.cpp)
  set(_src)
  set(_tests)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${_f})
    elseif(_f MATCHES "_fuzz\\.cpp$")
      # fuzz entry points are compiled into the tests (bounded runs) and the optional fuzzer
      list(APPEND _tests ${_f})
    else()
      list(APPEND _src ${_f})
    endif()
  endforeach()
  if(_src)
    add_library(ovrim_${A_NAME} STATIC ${_src})
    target_link_libraries(ovrim_${A_NAME} PUBLIC ovrim_build ovrim_thirdparty ${A_DEPS})
  else()
    add_library(ovrim_${A_NAME} INTERFACE)
    target_link_libraries(ovrim_${A_NAME} INTERFACE ovrim_build ovrim_thirdparty ${A_DEPS})
  endif()
  if(_tests)
    add_executable(${A_NAME}_tests ${_tests})
    target_link_libraries(${A_NAME}_tests PRIVATE ovrim_${A_NAME} ${A_TEST_DEPS} GTest::gmock
                                                  GTest::gtest_main)
    if(CMAKE_CROSSCOMPILING)
      gtest_discover_tests(${A_NAME}_tests TEST_PREFIX "${A_NAME}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES ENVIRONMENT "${OVRIM_TEST_ENV}" TIMEOUT 300)
    else()
      gtest_discover_tests(${A_NAME}_tests TEST_PREFIX "${A_NAME}." DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "${OVRIM_TEST_ENV}" TIMEOUT 300)
    endif()
  endif()
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt (sub-rooms of a larger subsystem).
function(ovrim_subrooms)
  file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_c IN LISTS _children)
    get_filename_component(_n ${_c} NAME)
    if(IS_DIRECTORY ${_c} AND EXISTS ${_c}/CMakeLists.txt AND NOT _n STREQUAL "linux"
       AND NOT _n STREQUAL "windows")
      add_subdirectory(${_c})
    endif()
  endforeach()
endfunction()

# ovrim_program(NAME <file name> SOURCES ... DEPS ...): one of the six programs.
function(ovrim_program)
  cmake_parse_arguments(A "WINDOWED" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ovrim_build ovrim_thirdparty ${A_DEPS})
  if(WIN32 AND A_WINDOWED)
    target_link_options(${A_NAME} PRIVATE -mwindows)
  endif()
endfunction()
