#!/usr/bin/env bash
# Sets up, builds and runs the whole suite twice: a normal build, then a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
#
# The tests that bind the agent link's fixed ports (TCP 11315, UDP 11316 of
# 127.0.0.1: the agent-link tests of tests/quor/node/agent_link and
# tests/kestsdk/agent_link, and python_test_agent_link) run each in a network
# namespace of its own (tests/support/own_network.sh: `unshare -n` with
# loopback up, which takes root), so another process of the machine holding
# those ports (a second run, a benchmark, an agent) does not fail them. Where
# no namespace can be made they run in the machine's network, and ctest's
# lock on the ports (RESOURCE_LOCK agent_ports) is the fallback: it keeps
# them from running at once, though not from other processes.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== layers"
bash scripts/check_layers.sh

echo "== no bare catch (...): a thread's forced unwind must pass"
bash scripts/check_contained.sh

echo "== normal build"
bash scripts/setup.sh build
(cd build && ctest --output-on-failure -j"$jobs")

echo "== install: the public headers and the exported interface"
bash scripts/check_install.sh build

echo "== sanitizer build (ASan + UBSan)"
bash scripts/setup.sh build-asan -DQUOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# new_delete_type_mismatch: the Debian build of Fast DDS frees a participant
# part with a mismatched size, inside the library; everything else halts.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1:new_delete_type_mismatch=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
(cd build-asan && ctest --output-on-failure -j"$jobs")

echo "== thread sanitizer: pools, logging, the report throttle, the callback queue, the timers, the discovery registries, the node without DDS, the agent link, the waits for running callbacks and the Python callbacks"
QUOR_BUILD_TARGET=test_quor_runtime bash scripts/setup.sh build-tsan -DQUOR_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug
# The registry tests feed the listener by hand: no DDS traffic under TSan.
cmake --build build-tsan -j"$jobs" --target test_quor_node_dds test_quor_process
# The node tests that need no DDS: delivery gates, in-process delivery,
# service-call state, the node's tables; and the agent link's in-memory fake.
cmake --build build-tsan -j"$jobs" --target test_quor_node test_quor_node_agent
# The agent link on real sockets of 127.0.0.1: the transports, and a node,
# a robot controller and a Python controller that talk to the test agents
# (no DDS). They bind the agent's fixed ports: each in its own network
# namespace, and one at a time (ctest's lock on them), as above.
cmake --build build-tsan -j"$jobs" --target test_quor_node_agent_link test_kestsdk_agent_link quor_test_robot_agent
# The record of running calls and every wait that goes through it: the
# record's own edges, the callback queue and the timers (above), the
# signals, the subscribers on both roads (their teardowns, switch-offs,
# moves and cycles), in-process delivery, the robot callback slots, the
# SDK's joystick and diagnostics deliveries, and the removals held up by
# their callers.
cmake --build build-tsan -j"$jobs" --target test_kestsdk
# The Python module, whose worker and delivery threads call into the
# interpreter (its tests preload the sanitizer runtime, see tests/CMakeLists.txt),
# and the shared library that the native senders of those tests are built against.
cmake --build build-tsan -j"$jobs" --target _robot quor
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R '^(ThreadPoolTest|LogTest|LogRecordTest|LogReentryTest|ThrottledReport|LogSinkTest|CallbackQueue[A-Za-z]*|Timer[A-Za-z]*|CallRecord|DiscoveryRegistry)\.')
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R '^(ForcedUnwind|Signals2|IntraProcessRegistry|IntraProcessDelivery|Subscriber|ListText|TopicKey|TopicLists|PublisherTest|PublisherReports|ServiceClient|ServiceLookup|SubscriberDelivery|NodeHandleBase|FakeTransport|AgentNode|AgentNodeInstance|AgentNodeProcess)\.' -E '^NodeHandleBase\.(BaseOperationsAreInert|StatisticsNodeFieldNamesTheKindOfNode)$')
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R '^((TcpTransport|UdpTransport|TcpLink|UdpLink|AgentEndToEnd|RobotThroughAgent)\.|python_test_agent_link$)')
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R '^(SubscriberLifetime|CallbackSlot|RemovedCallbacks|EveryWait/LongWait|JoystickDelivery|DiagnosticsDelivery|Every/OwnerDestroyed|Every/RobotDestroyed|Every/HandOnsMeet)\.')
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R '^python_test_(exchange|joystick|load|exit|thread_end_at_exit|module_api|free_in_callback)$')
