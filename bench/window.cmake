# The window benchmarks, on the X server of $DISPLAY: start-up against a
# minimal Qt window, transcript growth and responsiveness under load.
if(NOT TARGET quibo_app_platform)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)

add_library(quibo_bench_window STATIC window_support.cpp ui_stalls.cpp arrivals.cpp)
target_link_libraries(quibo_bench_window PUBLIC quibo_bench quibo_base quibo_text Qt6::Widgets)

# Start-up: two small programs, each ended at its window's first paint.
add_executable(startup_chat startup_chat_main.cpp startup_paint.cpp)
target_link_libraries(startup_chat PRIVATE quibo_app quibo_app_platform quibo_app_service_host)
target_compile_definitions(startup_chat PRIVATE
  QUIBO_BUILD_CATALOGUES="$<TARGET_FILE_DIR:quibo>/translations")
add_dependencies(startup_chat quibo_translations)
add_executable(startup_minimal startup_minimal_main.cpp startup_paint.cpp)
target_link_libraries(startup_minimal PRIVATE quibo_app_platform)
add_executable(startup_bench startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE quibo_bench_window)
target_compile_definitions(startup_bench PRIVATE
  QUIBO_STARTUP_CHAT="$<TARGET_FILE:startup_chat>"
  QUIBO_STARTUP_MINIMAL="$<TARGET_FILE:startup_minimal>")
add_dependencies(startup_bench startup_chat startup_minimal)

# One start of each, or one tiny round of each measurement; budgets are not
# checked here. They share the X server's key grabs with the window tests.
add_test(NAME bench_smoke_startup COMMAND startup_bench --smoke)
set_tests_properties(bench_smoke_startup PROPERTIES LABELS bench-smoke RESOURCE_LOCK x11 TIMEOUT 120)

# Transcript growth: runs parts of itself under callgrind.
add_executable(window_transcript_bench window_transcript_bench.cpp)
target_link_libraries(window_transcript_bench PRIVATE quibo_bench_window quibo_app
                                                      quibo_app_platform quibo_app_service_host)
add_test(NAME bench_smoke_window_transcript COMMAND ${QUIBO_OWN_DISPLAY} $<TARGET_FILE:window_transcript_bench> --smoke)
set_tests_properties(bench_smoke_window_transcript PROPERTIES LABELS bench-smoke TIMEOUT 300)

# Responsiveness: the real window and exchanges against a slow loopback service.
add_executable(window_load_bench window_load_bench.cpp)
target_link_libraries(window_load_bench PRIVATE quibo_bench_window quibo_app quibo_app_platform
                                                quibo_app_testing quibo_app_history
                                                quibo_history_testing)
add_test(NAME bench_smoke_window_load COMMAND window_load_bench --smoke)
set_tests_properties(bench_smoke_window_load PROPERTIES
  LABELS bench-smoke RESOURCE_LOCK x11 TIMEOUT 120)

# The history: the writer's rate, and start-up with a restored transcript.
add_executable(startup_restore startup_restore_main.cpp startup_paint.cpp)
target_link_libraries(startup_restore PRIVATE quibo_app quibo_app_history quibo_app_platform
                                              quibo_app_service_host)
add_executable(history_bench history_bench.cpp)
target_link_libraries(history_bench PRIVATE quibo_bench_window quibo_history quibo_history_testing)
target_compile_definitions(history_bench PRIVATE
  QUIBO_STARTUP_RESTORE="$<TARGET_FILE:startup_restore>")
add_dependencies(history_bench startup_restore)
add_test(NAME bench_smoke_history COMMAND history_bench --smoke)
set_tests_properties(bench_smoke_history PROPERTIES LABELS bench-smoke RESOURCE_LOCK x11 TIMEOUT 120)

# Streamed answers: the real window and the real robot, an engine of the
# benchmark's own writing word by word.
if(TARGET quibo_bench_robot)
  add_executable(stream_bench stream_bench.cpp)
  target_link_libraries(stream_bench PRIVATE quibo_bench_window quibo_bench_robot quibo_app
                                             quibo_app_platform quibo_app_testing)
  target_compile_definitions(stream_bench PRIVATE
    QUIBO_ROBOT_EXECUTABLE="$<TARGET_FILE:quibo-robot>")
  add_dependencies(stream_bench quibo-robot)
  add_test(NAME bench_smoke_stream COMMAND stream_bench --smoke)
  set_tests_properties(bench_smoke_stream PROPERTIES LABELS bench-smoke RESOURCE_LOCK x11 TIMEOUT 120)

  # The exchange with the user's own robot: its unix socket against loopback
  # TCP, from the Enter key's press to the answer shown.
  add_executable(socket_exchange_bench socket_exchange_bench.cpp)
  target_link_libraries(socket_exchange_bench PRIVATE quibo_bench_window quibo_bench_robot quibo_app
                                                   quibo_app_platform quibo_app_window_testing
                                                   quibo_app_service_host)
  target_compile_definitions(socket_exchange_bench PRIVATE
    QUIBO_ROBOT_EXECUTABLE="$<TARGET_FILE:quibo-robot>")
  add_dependencies(socket_exchange_bench quibo-robot)
  add_test(NAME bench_smoke_socket_exchange COMMAND socket_exchange_bench --smoke)
  set_tests_properties(bench_smoke_socket_exchange PROPERTIES
    LABELS bench-smoke RESOURCE_LOCK x11 TIMEOUT 120)
endif()
# The send key: the portal's Activated against the X11 grab's key press, to
# the request on the wire; a session bus and the stand-in portal of its own.
find_package(Qt6 REQUIRED COMPONENTS DBus)
add_executable(send_key_bench send_key_bench.cpp)
target_link_libraries(send_key_bench PRIVATE quibo_bench_window quibo_app quibo_app_platform
                                             quibo_app_testing quibo_app_window_testing Qt6::DBus)
target_compile_definitions(send_key_bench PRIVATE
  QUIBO_TEST_BUS="${CMAKE_BINARY_DIR}/app/test_session_bus.conf"
  QUIBO_FAKE_PORTAL="${PROJECT_SOURCE_DIR}/app/testing/fake_portal.py")
add_test(NAME bench_smoke_send_key COMMAND send_key_bench --smoke)
set_tests_properties(bench_smoke_send_key PROPERTIES LABELS bench-smoke RESOURCE_LOCK x11 TIMEOUT 120)
# Enter in quibo's active window: the desktop-wide Enter, handed back to the
# window, against window mode.
add_executable(active_enter_bench active_enter_bench.cpp)
target_link_libraries(active_enter_bench PRIVATE quibo_bench_window quibo_app quibo_app_platform
                                                 quibo_app_testing quibo_app_window_testing)
add_test(NAME bench_smoke_active_enter COMMAND active_enter_bench --smoke)
set_tests_properties(bench_smoke_active_enter PROPERTIES LABELS bench-smoke RESOURCE_LOCK x11
                                                         TIMEOUT 120)
