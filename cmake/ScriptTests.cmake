# The commands the README gives, run as it writes them.

# The demo, whole, on the build this test run made (it builds nothing that
# is there already): that the filter comes up and what the demo shows.
# Needs root; skipped (77) without.
add_test(NAME Demo
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/check-demo.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(Demo PROPERTIES LABELS demo SKIP_RETURN_CODE 77 TIMEOUT 600)

# No pipeline in the scripts ends its writer early (SIGPIPE under pipefail).
add_test(NAME ScriptPipelines
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/tests/check-pipelines.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(ScriptPipelines PROPERTIES LABELS demo)

# Starting the filter by hand with its log in a file, as the README, the
# package's postinst and the manual page say: the log is root's alone, and
# the filter outlives a terminal that closes at once. Needs root.
add_test(NAME FilterLogCommand
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/tests/check-log-command.sh
    ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/postinst.in
    ${PROJECT_BINARY_DIR}/man/tervanquil-filter.8.gz)
set_tests_properties(FilterLogCommand PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 60)

# The README's examples of the filter without root and of the rule files,
# run as a reader types them, on the build this test run made.
add_test(NAME ReadmeExamples
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/check-readme-examples.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(ReadmeExamples PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
