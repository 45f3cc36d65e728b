# The services around surveillance: sleep control (SNPowerManagement), the remote unlock
# (SNAppleRemoteInterface) and the event scripts (SNEventScripting).
add_library(daemon_surveillance_system
  ${CMAKE_CURRENT_LIST_DIR}/SNPowerManagement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SNAppleRemoteInterface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SNEventScripting.cpp)
target_include_directories(daemon_surveillance_system PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(daemon_surveillance_system
  PUBLIC platform_bus platform_notifications platform_input platform_runloop
  PRIVATE platform_power platform_plist foundation_settings foundation_logging daemon_core_server)

tollan_add_test(NAME SNSurveillanceSystem_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SNPowerManagement_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SNAppleRemoteInterface_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SNEventScripting_test.cpp
  LIBS daemon_surveillance_system daemon_core_server foundation_settings foundation_logging testing_loop
       platform_syslog testing_bus platform_power_testing platform_input_testing testing_agent)
