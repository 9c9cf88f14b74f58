ovrim_bench(NAME service_journal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_journal_bench.cpp
            DEPS ovrim_service_journal)
