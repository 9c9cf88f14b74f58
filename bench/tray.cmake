ovrim_bench(NAME tray_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_bench.cpp DEPS ovrim_common)
add_dependencies(tray_bench quillet)
target_compile_definitions(tray_bench PRIVATE OVRIM_QUILLET_PATH="$<TARGET_FILE:quillet>")
