ovrim_bench(NAME connection_split_guard_bench SOURCES connection_split_guard_bench.cpp
            DEPS ovrim_connection_split_guard)
