#!/bin/sh
# Runs a test program of the desktop shell on a private X server and session
# bus: dbus-run-session -- xvfb-run. Listing the tests needs neither. Runs of
# the same build are serialised through the lock file given first, because
# xvfb-run -a picks its display number racily.
lock=$1
shift
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
for tool in xvfb-run dbus-run-session flock; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    TALLOWMERE_NO_DISPLAY="$tool is not installed" exec "$@"
  fi
done
exec flock "$lock" dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
