ovrim_bench(NAME velmora_bench SOURCES velmora_bench.cpp DEPS ovrim_common)
add_dependencies(velmora_bench velmora)
target_compile_definitions(velmora_bench PRIVATE OVRIM_VELMORA_PATH="$<TARGET_FILE:velmora>"
                                                 OVRIM_SOURCE_TREE="${CMAKE_SOURCE_DIR}")
