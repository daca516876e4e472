# The agent link's ports are fixed (TCP 11315, UDP 11316): the tests of the
# binaries in agent_port_tests (tests/CMakeLists.txt) bind them. Each runs in
# a network namespace of its own where one can be made; where none can, no
# two of them may run at once, and this lock is what keeps them apart. Their
# names are known only once the binaries list them, when ctest reads the
# discovered tests; this file is read after that list and locks them all.
set(agent_link_lock_file ${CMAKE_CURRENT_BINARY_DIR}/agent_link_lock.cmake)
file(WRITE ${agent_link_lock_file}
  "foreach(binary ${agent_port_tests})\n"
  "  if(DEFINED \${binary}_TESTS)\n"
  "    set_tests_properties(\${\${binary}_TESTS} PROPERTIES RESOURCE_LOCK agent_ports)\n"
  "  endif()\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${agent_link_lock_file})
