# The commands the README gives, run as it writes them.

# Starting the filter by hand with its log in a file, as the README and the
# package's postinst say: the log is root's alone. Needs root.
add_test(NAME FilterLogCommand
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/tests/check-log-command.sh
    ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/postinst.in)
set_tests_properties(FilterLogCommand PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 60)
