# The daemon's server for the per-user agents on the system bus (SNDaemonServer).
add_library(daemon_core_server ${CMAKE_CURRENT_LIST_DIR}/SNDaemonServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SNIgnoredSenderLog.cpp)
target_include_directories(daemon_core_server PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(daemon_core_server PUBLIC platform_bus platform_runloop platform_inject
  PRIVATE foundation_logging)

tollan_add_test(NAME SNDaemonServer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SNDaemonServer_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/SNIgnoredSenderLog_test.cpp
                LIBS daemon_core_server testing_bus platform_power_testing testing_agent platform_syslog
                     foundation_logging)
