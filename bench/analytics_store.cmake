ovrim_bench(NAME analytics_store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/analytics_store_bench.cpp
            DEPS ovrim_analytics)
