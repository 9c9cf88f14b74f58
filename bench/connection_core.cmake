ovrim_bench(NAME connection_core_bench SOURCES connection_core_bench.cpp
            DEPS ovrim_connection_core ovrim_test_netns)
add_dependencies(connection_core_bench velmora)
target_compile_definitions(connection_core_bench PRIVATE OVRIM_VELMORA_PATH="$<TARGET_FILE:velmora>")
