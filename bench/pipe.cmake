ovrim_bench(NAME pipe_bench SOURCES pipe_bench.cpp DEPS ovrim_pipe)
