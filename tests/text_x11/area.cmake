# The text backend against a GTK window on a private X server with its own
# session bus (and so its own accessibility bus), serialised with the other
# display tests on the same lock.
set_target_properties(test_${area} PROPERTIES CROSSCOMPILING_EMULATOR
  "${PROJECT_SOURCE_DIR}/tests/shell_gtk/run_with_display.sh;${PROJECT_BINARY_DIR}/shell_gtk_display.lock")
