# The robot beside nginx on loopback, both driven by the robot's load program.
if(NOT TARGET quibo-robot)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(quibo_bench_robot STATIC robot_servers.cpp)
target_link_libraries(quibo_bench_robot PUBLIC quibo_bench quibo_robot_testing)

# A benchmark `name`.cpp that starts the robot and its load program, and its
# smoke run (a few requests) as the test bench_smoke_<name without _bench>.
function(quibo_robot_bench name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE quibo_bench_robot ${ARGN})
  target_compile_definitions(${name} PRIVATE
    QUIBO_ROBOT_EXECUTABLE="$<TARGET_FILE:quibo-robot>"
    QUIBO_ROBOT_LOAD_EXECUTABLE="$<TARGET_FILE:quibo-robot-load>")
  add_dependencies(${name} quibo-robot quibo-robot-load)
  string(REGEX REPLACE "_bench$" "" smoke ${name})
  add_test(NAME bench_smoke_${smoke} COMMAND ${name} --smoke)
  set_tests_properties(bench_smoke_${smoke} PROPERTIES LABELS bench-smoke TIMEOUT 120)
endfunction()

# Rate and latency beside nginx, plain and under a slowloris attack; without
# nginx (./test does not install it) the smoke run skips the anchor and says so.
quibo_robot_bench(robot_bench)
# The robot's resident set under clients that never send its cookie back.
quibo_robot_bench(robot_memory_bench PkgConfig::BENCH_HTTPLIB)
# The robot on its unix socket against the same robot on loopback TCP.
quibo_robot_bench(robot_socket_bench)
# A streamed answer relayed by the robot, against the same stream read directly.
quibo_robot_bench(robot_stream_bench quibo_text)
# The robot with its conversations in Redis against its memory, and two such
# robots behind the repo's nginx front against one.
quibo_robot_bench(robot_store_bench)

# The robot's work to fit a conversation to an engine's context, per message,
# in instructions; its smoke run only checks that both ways run.
add_executable(robot_fit_bench robot_fit_bench.cpp)
target_link_libraries(robot_fit_bench PRIVATE quibo_bench quibo_robot)
add_test(NAME bench_smoke_robot_fit COMMAND robot_fit_bench --smoke)
set_tests_properties(bench_smoke_robot_fit PROPERTIES LABELS bench-smoke TIMEOUT 120)
# The robot's start with the search for an engine on against --engine none,
# and its first answer with an engine it found against one it was given.
quibo_robot_bench(robot_discovery_bench quibo_robot quibo_text)
