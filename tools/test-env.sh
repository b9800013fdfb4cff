# The environment every test run gets: sourced by test.sh, sanitize.sh and repeat-test.sh.
#
# No test announces on this machine's network or looks it up: the system D-Bus, through which
# programs reach the Avahi daemon, is out of their reach (the discovery tests make hosts of their
# own in network namespaces, with buses and daemons of their own).
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/picserver-tests
# The tests compare the programs' English messages: they run in the C locale whatever language the
# session speaks (LANGUAGE would outrank even LANG=C.UTF-8); the tests of the translations
# (tests/l10n) give each program they start its language.
export LC_ALL=C.UTF-8
unset LANGUAGE
# What a sanitizer build does on a finding (ignored by the other builds).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
