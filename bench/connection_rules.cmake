ovrim_bench(NAME connection_rules_bench SOURCES connection_rules_bench.cpp
            DEPS ovrim_connection_rules)
