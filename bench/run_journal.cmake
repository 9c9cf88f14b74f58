ovrim_bench(NAME run_journal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_journal_bench.cpp
            DEPS ovrim_diagnostics)
