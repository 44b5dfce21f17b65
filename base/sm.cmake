# State-machine engine shared by the device drivers and the service flows.
list(APPEND BASE_SOURCES
  state_machine.cpp
)

function(base_sm_targets)
  vt_add_test(base_state_machine_test SOURCES tests/state_machine_test.cpp LIBS vbase)
  vt_add_bench(base_state_machine_bench SOURCES bench/state_machine_bench.cpp LIBS vbase)
endfunction()
