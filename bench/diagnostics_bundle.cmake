ovrim_bench(NAME diagnostics_bundle_bench
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostics_bundle_bench.cpp DEPS ovrim_diagnostics)
