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
  # The sanitized programs carry hundreds of thousands of instrumented globals (every string
  # literal gets its own, with a descriptor of several pointers). As position-independent
  # executables the loader relocates all of them at every start, which cost more CPU than most
  # tests themselves; linked at a fixed address they start in about half the time. Each test case
  # runs in a process of its own, so this counts once per test.
  target_link_options(ovrim_build INTERFACE -fsanitize=address,undefined -no-pie)
endif()
target_compile_definitions(ovrim_build INTERFACE OVRIM_VERSION="${PROJECT_VERSION}")

# lld links the native programs several times faster than ld.bfd (the test programs carry full debug
# information). The MinGW build keeps the MinGW binutils linker.
option(OVRIM_LLD "Link the native build with lld when it is installed" ON)
if(OVRIM_LLD AND NOT CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(OVRIM_LD_LLD ld.lld)
  if(OVRIM_LD_LLD)
    target_link_options(ovrim_build INTERFACE -fuse-ld=lld)
  endif()
endif()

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
if(NOT WIN32)
  # Asio takes aligned_alloc for its recycled coroutine frames only if a standard header was read
  # before its configuration, so translation units whose first line reaches Asio chose operator new
  # and the others aligned_alloc; the linker then kept one unit's inline allocation and another's
  # inline free, and a frame made with new went to free(). One choice for every unit; MinGW has no
  # aligned_alloc and always takes operator new.
  target_compile_definitions(ovrim_thirdparty INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)
endif()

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

# Precompiled headers (OVRIM_PCH=ON). Each build (native, sanitized, MinGW: each with its own
# compiler flags) compiles Asio and the standard headers once into one header for the room libraries
# and programs, and once more with GoogleTest, GMock and nlohmann-json for the test programs; every
# room target reuses them, so they carry exactly the flags every room gets (ovrim_build,
# ovrim_thirdparty, and GTest for tests). Off by default: with GCC 12 at -O2 -g most of a compile
# here is optimisation and code generation of coroutines, and loading a 120-200 MB header cost about
# what it saved in parsing. The sanitized build (-O0) would compile about a third faster with it, but
# a precompiled header carries the path of the clone that made it, and ccache, which hashes it,
# would then miss every compile of a fresh clone in another folder.
option(OVRIM_PCH "Precompile the heavy third-party and standard headers" OFF)
set(OVRIM_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility> <variant> <vector>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
    <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp>
    <asio/use_awaitable.hpp>)
set(OVRIM_TEST_PCH_HEADERS ${OVRIM_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)

# _ovrim_pch_holder(<target> <headers>...): an object library that only compiles the header.
function(_ovrim_pch_holder name)
  set(_src ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// Holds the precompiled header ${name}; compiles to nothing.\n")
  endif()
  add_library(${name} OBJECT ${_src})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# ovrim_use_pch(<target> [TEST]): lets <target> reuse the precompiled header of its kind.
function(ovrim_use_pch target)
  if(NOT OVRIM_PCH)
    return()
  endif()
  if(ARGN STREQUAL "TEST")
    if(NOT TARGET ovrim_test_pch)
      _ovrim_pch_holder(ovrim_test_pch ${OVRIM_TEST_PCH_HEADERS})
      target_link_libraries(ovrim_test_pch PRIVATE ovrim_build ovrim_thirdparty GTest::gmock)
    endif()
    target_precompile_headers(${target} REUSE_FROM ovrim_test_pch)
  else()
    if(NOT TARGET ovrim_pch)
      _ovrim_pch_holder(ovrim_pch ${OVRIM_PCH_HEADERS})
      target_link_libraries(ovrim_pch PRIVATE ovrim_build ovrim_thirdparty)
    endif()
    target_precompile_headers(${target} REUSE_FROM ovrim_pch)
  endif()
endfunction()

# Unity batches (OVRIM_UNITY, on by default). Every translation unit here parses about 70,000 lines
# of Asio, GoogleTest, JSON and standard headers for a few hundred lines of its own, and instantiates
# the same templates again. Each room's library and test program therefore compiles as a few
# generated sources that include the room's files (at most OVRIM_UNITY_BATCH each): the three builds
# compile two to four times faster. The files of one target must not clash as one translation unit
# (no two file-local helpers of one name, no macros left defined). The generated sources include the
# files by their path under src/, so they read the same in every clone and the compiler cache serves a
# fresh clone too.
option(OVRIM_UNITY "Compile each room's library and test program in unity batches" ON)
set(OVRIM_UNITY_BATCH 24 CACHE STRING "Most source files in one unity batch")

# _ovrim_write_if_changed(<file> <content>): leaves an unchanged file alone, so nothing recompiles.
function(_ovrim_write_if_changed file content)
  if(EXISTS ${file})
    file(READ ${file} _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

# ovrim_unity_sources(<target> <out-var> <sources>...): the sources <target> compiles: the unity
# batches over <sources>, split into batches of even size, or <sources> themselves when unity builds
# are off or there is only one.
function(ovrim_unity_sources target out)
  set(_files ${ARGN})
  list(LENGTH _files _n)
  if(NOT OVRIM_UNITY OR _n LESS 2)
    set(${out} ${_files} PARENT_SCOPE)
    return()
  endif()
  math(EXPR _batches "(${_n} + ${OVRIM_UNITY_BATCH} - 1) / ${OVRIM_UNITY_BATCH}")
  math(EXPR _per "(${_n} + ${_batches} - 1) / ${_batches}")
  set(_result)
  set(_body "")
  set(_count 0)
  set(_index 0)
  foreach(_f IN LISTS _files)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/src ${_f})
    if(_rel MATCHES "^\\.\\.")
      message(FATAL_ERROR "${target}: ${_f} is outside src/ and cannot join a unity batch")
    endif()
    string(APPEND _body "#include \"${_rel}\"\n")
    math(EXPR _count "${_count} + 1")
    if(_count EQUAL _per)
      set(_batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${_index}.cpp)
      _ovrim_write_if_changed(${_batch} "// Generated: sources of ${target} compiled as one.\n${_body}")
      list(APPEND _result ${_batch})
      set(_body "")
      set(_count 0)
      math(EXPR _index "${_index} + 1")
    endif()
  endforeach()
  if(_count GREATER 0)
    set(_batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${_index}.cpp)
    _ovrim_write_if_changed(${_batch} "// Generated: sources of ${target} compiled as one.\n${_body}")
    list(APPEND _result ${_batch})
  endif()
  # The room's own files stay listed (not compiled) for editors and tools that read the target.
  set_source_files_properties(${_files} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${_result} ${_files} PARENT_SCOPE)
endfunction()

# ovrim_unity_options(<target>): GCC reports a type with linkage that holds a file-local one (a
# coroutine frame holding a lambda, say) in every file but the one it compiles, because in a header
# such a type would break the one-definition rule. A batch includes each source exactly once, so for
# a batch the report is always false.
function(ovrim_unity_options target)
  if(OVRIM_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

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
    ovrim_unity_sources(ovrim_${A_NAME} _src ${_src})
    add_library(ovrim_${A_NAME} STATIC ${_src})
    ovrim_unity_options(ovrim_${A_NAME})
    target_link_libraries(ovrim_${A_NAME} PUBLIC ovrim_build ovrim_thirdparty ${A_DEPS})
    ovrim_use_pch(ovrim_${A_NAME})
  else()
    add_library(ovrim_${A_NAME} INTERFACE)
    target_link_libraries(ovrim_${A_NAME} INTERFACE ovrim_build ovrim_thirdparty ${A_DEPS})
  endif()
  if(_tests)
    ovrim_unity_sources(${A_NAME}_tests _tests ${_tests})
    add_executable(${A_NAME}_tests ${_tests})
    ovrim_unity_options(${A_NAME}_tests)
    target_link_libraries(${A_NAME}_tests PRIVATE ovrim_${A_NAME} ${A_TEST_DEPS} GTest::gmock
                                                  GTest::gtest_main)
    ovrim_test_code(${A_NAME}_tests)
    ovrim_use_pch(${A_NAME}_tests TEST)
    if(CMAKE_CROSSCOMPILING)
      gtest_discover_tests(${A_NAME}_tests TEST_PREFIX "${A_NAME}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES ENVIRONMENT "${OVRIM_TEST_ENV}" TIMEOUT 300)
    else()
      gtest_discover_tests(${A_NAME}_tests TEST_PREFIX "${A_NAME}." DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "${OVRIM_TEST_ENV}" TIMEOUT 300)
    endif()
  endif()
endfunction()

# ovrim_test_code(<target>): the test programs' own sources are compiled with less optimisation
# and (natively) line tables only. They are about half of every build's compiles, and at -O2 -g most
# of such a compile is optimising and describing coroutine frames nobody steps through; at -O1 -g1
# a test source compiles in about two thirds of the time. The code under test keeps the build's own
# flags. The sanitized build is left alone: it compiles at -O0, which is cheaper still. So is the
# MinGW build: at -O1 one of its tests spun forever under Wine, not yet understood.
# At -O1 GCC 12 inlines enough of Asio's co_spawn to follow an optional error through its handler,
# but not enough to see that it was set, and warns "may be used uninitialized" inside Asio and the
# standard library. The code under test, at -O2, keeps that warning.
function(ovrim_test_code target)
  if(OVRIM_SANITIZE OR CMAKE_CROSSCOMPILING OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1 -Wno-maybe-uninitialized)
  elseif(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -O1 -Wno-maybe-uninitialized -g1)
  endif()
endfunction()

# ovrim_test_lock(LOCK <name> TESTS <full test names>...): tests that use one resource of the
# machine (Wine's single service manager, say) and must never run at the same time. Their names are
# known only when ctest has listed the test program, so the lock is set by a script that ctest reads
# after the listing; a name the program does not have (another build) is ignored.
function(ovrim_test_lock)
  cmake_parse_arguments(A "" "LOCK" "TESTS" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_LOCK}" _id)
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/ovrim_test_lock_${_id}.cmake")
  set(_body "")
  foreach(_t IN LISTS A_TESTS)
    string(APPEND _body "set_tests_properties([==[${_t}]==] PROPERTIES RESOURCE_LOCK [==[${A_LOCK}]==])\n")
  endforeach()
  file(WRITE ${_script} "${_body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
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
  ovrim_use_pch(${A_NAME})
  if(WIN32 AND A_WINDOWED)
    target_link_options(${A_NAME} PRIVATE -mwindows)
  endif()
endfunction()

# A compile definition whose value is a path of this clone or build (a source file, a program the
# tests start) puts the clone's location into the compile command, and then no other clone can
# reuse that compile from the cache: every test source of such a target compiles afresh in each new
# clone. ovrim_relocate_path_definitions() (called once every target exists) moves the paths into
# one small generated source per target and lets the definitions name the strings held there, the
# same in every clone. The code that uses them is unchanged: NAME still reads as a C string.
function(_ovrim_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _ovrim_collect_targets(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

function(ovrim_relocate_path_definitions)
  _ovrim_collect_targets(${CMAKE_SOURCE_DIR} _targets)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(_defs ${_t} COMPILE_DEFINITIONS)
    if(NOT _defs)
      continue()
    endif()
    set(_kept)
    set(_decls "// Generated: the paths of this build that ${_t} uses.\n#pragma once\n")
    set(_strings "// Generated: the paths of this build that ${_t} uses.\n")
    set(_moved FALSE)
    foreach(_d IN LISTS _defs)
      if(_d MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
        set(_name ${CMAKE_MATCH_1})
        set(_value ${CMAKE_MATCH_2})
        string(FIND "${_value}" "${CMAKE_SOURCE_DIR}" _in_source)
        string(FIND "${_value}" "${CMAKE_BINARY_DIR}" _in_build)
        string(FIND "${_value}" "$<TARGET_FILE" _a_program)
        if(_in_source EQUAL 0 OR _in_build EQUAL 0 OR _a_program EQUAL 0)
          string(APPEND _decls "extern const char ovrim_path_${_name}[];\n")
          string(APPEND _strings "extern const char ovrim_path_${_name}[] = \"${_value}\";\n")
          list(APPEND _kept "${_name}=ovrim_path_${_name}")
          set(_moved TRUE)
          continue()
        endif()
      endif()
      list(APPEND _kept "${_d}")
    endforeach()
    if(NOT _moved)
      continue()
    endif()
    set(_base ${CMAKE_BINARY_DIR}/build_paths/${_t})
    file(CONFIGURE OUTPUT ${_base}.hpp CONTENT "${_decls}")
    file(GENERATE OUTPUT ${_base}.cpp CONTENT "${_strings}")
    set_property(TARGET ${_t} PROPERTY COMPILE_DEFINITIONS ${_kept})
    target_sources(${_t} PRIVATE ${_base}.cpp)
    target_compile_options(${_t} PRIVATE "SHELL:-include ${_base}.hpp")
  endforeach()
endfunction()
