# The X11 keyboard hook's tests press keys with xdotool on a private X
# server, serialised with the desktop shell's tests on the same lock.
set_target_properties(test_${area} PROPERTIES CROSSCOMPILING_EMULATOR
  "${PROJECT_SOURCE_DIR}/tests/shell_gtk/run_with_display.sh;${PROJECT_BINARY_DIR}/shell_gtk_display.lock")
