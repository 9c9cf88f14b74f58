ovrim_bench(NAME host_core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_core_bench.cpp
            DEPS ovrim_host_core)
