ovrim_bench(NAME routing_core_apps_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_core_apps_bench.cpp
            DEPS ovrim_routing_core_apps)
