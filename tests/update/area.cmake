# The program an update hands over to in the restart tests.
add_executable(tallowmere-update-probe ${CMAKE_CURRENT_SOURCE_DIR}/support/update_probe_main.cpp)
tallowmere_target(tallowmere-update-probe)
add_dependencies(test_update tallowmere-update-probe tallowmere)
target_compile_definitions(test_update PRIVATE
  TALLOWMERE_UPDATE_PROBE="$<TARGET_FILE:tallowmere-update-probe>")
