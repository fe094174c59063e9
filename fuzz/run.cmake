# Runs one fuzz target for a bounded time from its committed seeds; new inputs go to a
# work folder in the build, never into the source tree.
# cmake -DNAME=<target> -DBINARY=<fuzz build> -DCORPUS=<seed folder> -DSECONDS=30 -P run.cmake
set(work ${BINARY}/work/${NAME})
set(artifacts ${BINARY}/artifacts)
file(MAKE_DIRECTORY ${work} ${artifacts})
get_filename_component(suppressions ${CMAKE_CURRENT_LIST_DIR}/../tests/sanitize/asan.supp ABSOLUTE)
set(ENV{ASAN_OPTIONS} "detect_leaks=1:allocator_may_return_null=1:abort_on_error=0:suppressions=${suppressions}")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
execute_process(
  COMMAND ${BINARY}/fuzz_${NAME} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2560
          -print_final_stats=1 -artifact_prefix=${artifacts}/${NAME}- ${work} ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzz_${NAME} found a failing input (exit ${rc}); see ${artifacts}")
endif()
