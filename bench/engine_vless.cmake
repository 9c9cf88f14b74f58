ovrim_bench(NAME engine_vless_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_vless_bench.cpp
            DEPS ovrim_engine_vless ovrim_test_netns)
target_compile_definitions(engine_vless_bench PRIVATE OVRIM_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
