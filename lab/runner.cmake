# The lab runner's own tests on the host, label "runner": its parsing and
# checks (lab.runner), and its board table against the updater's board tables
# (lab.board_facts, through tests/board's update_board_facts). They boot no
# guest, so a tree without the lab has them too. The top CMakeLists.txt
# includes this file once, after tests/, when the unit tests or the lab are on.
enable_testing()
set(LAB_RUNNER_DIR ${CMAKE_CURRENT_LIST_DIR})
add_test(NAME lab.runner COMMAND /usr/bin/python3 ${LAB_RUNNER_DIR}/tests/test_run.py)
set_tests_properties(lab.runner PROPERTIES LABELS runner)
if(TARGET update_board_facts)
    get_target_property(LAB_BOARD_FACTS_PROGRAM update_board_facts UPDATE_PROGRAM_PATH)
    add_test(NAME lab.board_facts COMMAND /usr/bin/python3 ${LAB_RUNNER_DIR}/tests/test_board_facts.py)
    set_tests_properties(lab.board_facts PROPERTIES LABELS runner
        ENVIRONMENT LAB_BOARD_FACTS=${LAB_BOARD_FACTS_PROGRAM})
endif()
# scripts/rehearse's reading of a device's results (lab.rehearse boots it).
add_test(NAME lab.rehearse_report COMMAND /usr/bin/python3 ${LAB_RUNNER_DIR}/tests/test_rehearse_report.py)
set_tests_properties(lab.rehearse_report PROPERTIES LABELS runner)
# The power-cut map's reading of a request trace and of the flash.
add_test(NAME lab.powercut_map COMMAND /usr/bin/python3 ${LAB_RUNNER_DIR}/tests/test_powercut.py)
set_tests_properties(lab.powercut_map PROPERTIES LABELS runner)
