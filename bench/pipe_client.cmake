ovrim_bench(NAME pipe_client_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_client_bench.cpp
            DEPS ovrim_pipe)
