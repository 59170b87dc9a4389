# The desktop shell's tests drive the built program on a private X server:
# every test wraps itself in dbus-run-session and xvfb-run.
set_target_properties(test_${area} PROPERTIES CROSSCOMPILING_EMULATOR
  "${dir}/run_with_display.sh;${PROJECT_BINARY_DIR}/shell_gtk_display.lock")
add_dependencies(test_${area} tallowmere)
# The fake notification server of the tests speaks D-Bus through GIO.
pkg_check_modules(TM_TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(test_${area} PRIVATE PkgConfig::TM_TEST_GIO)
