# ovrim_setup_bootstrapper(NAME <target> INSTALLER <file> [INSTALLER_TARGET <target that makes it>]
#                          [PAYLOAD_LIST <release-payload.json>])
# The setup bootstrapper program carrying the given installer as constant bytes, with its manifest
# and version resource. The resources and the carried bytes are an object library of their own, so
# the compiler warnings of the C++ code never reach windres or the assembler.
function(ovrim_setup_bootstrapper)
  cmake_parse_arguments(A "" "NAME;INSTALLER;INSTALLER_TARGET;PAYLOAD_LIST" "" ${ARGN})
  set(_apps ${CMAKE_SOURCE_DIR}/apps)
  set(_asm ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_carried.S)
  file(READ ${_apps}/solvane/carried_installer.S.in _text)
  string(REPLACE "@OVRIM_CARRIED_FILE@" "${A_INSTALLER}" _text "${_text}")
  file(GENERATE OUTPUT ${_asm} CONTENT "${_text}")
  # The assembler does not list an included binary among its inputs: name it here.
  set_source_files_properties(${_asm} PROPERTIES OBJECT_DEPENDS "${A_INSTALLER}" GENERATED TRUE)
  set(OVRIM_APPS_DIR ${_apps})
  # The list of the installed files with their digests, as the resource the updater reads.
  set(OVRIM_PAYLOAD_RESOURCE "")
  if(A_PAYLOAD_LIST)
    set(OVRIM_PAYLOAD_RESOURCE "240 RCDATA \"${A_PAYLOAD_LIST}\"")
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.rc PROPERTIES OBJECT_DEPENDS ${A_PAYLOAD_LIST})
  endif()
  configure_file(${_apps}/solvane/solvane.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.rc @ONLY)
  add_library(${A_NAME}_resources OBJECT ${_asm} ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.rc)
  set_target_properties(${A_NAME}_resources PROPERTIES LINKER_LANGUAGE CXX)
  if(A_INSTALLER_TARGET)
    add_dependencies(${A_NAME}_resources ${A_INSTALLER_TARGET})
  endif()
  ovrim_program(NAME ${A_NAME} WINDOWED SOURCES ${_apps}/solvane/windows_main.cpp
                $<TARGET_OBJECTS:${A_NAME}_resources> DEPS ovrim_bootstrap)
endfunction()
