# Session control: the table of active runs and stop holds (a small library
# of its own, so the runner can use it without depending on the drain loop).

agent_library(agent_run_aborts
  SOURCES active_run_aborts.cc
  DEPS agent_runtime agent_base agent_telemetry)

agent_test(manager_run_aborts_test
  SOURCES active_run_aborts_test.cc
  DEPS agent_run_aborts)

# Warm sessions, the drain loop and the batch claim. It sits above the runner
# in the library graph (it drives runs) although it lives in this folder.
agent_library(agent_session_control
  SOURCES batch_claim.cc session_drain.cc warm_session_registry.cc
  DEPS agent_run_aborts agent_runner agent_session agent_manager agent_checkpoint agent_project_fs agent_tracker
    agent_config agent_runtime agent_base)
# g++ 12 flags asio's own coroutine frame allocator when it inlines the frame's
# operator new but not its operator delete: a false positive
# (-Wmismatched-new-delete) that the code cannot avoid.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(agent_session_control PRIVATE -Wno-mismatched-new-delete)
endif()

agent_test(manager_session_control_test
  SOURCES batch_claim_test.cc session_drain_test.cc warm_session_registry_test.cc
  DEPS agent_session_control agent_test_support)
if(TARGET manager_session_control_test AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(manager_session_control_test PRIVATE -Wno-mismatched-new-delete)
endif()
