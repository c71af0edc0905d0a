# Session control: the table of active runs and stop holds (a small library
# of its own, so the runner can use it without depending on the drain loop).

agent_library(agent_run_aborts
  SOURCES active_run_aborts.cc
  DEPS agent_runtime agent_base agent_telemetry)

agent_test(manager_run_aborts_test
  SOURCES active_run_aborts_test.cc
  DEPS agent_run_aborts)
