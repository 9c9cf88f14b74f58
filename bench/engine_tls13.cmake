ovrim_bench(NAME engine_tls13_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_tls13_bench.cpp
            DEPS ovrim_engine_vless)
