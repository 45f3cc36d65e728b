# The surveillance controller (SNSurveillanceController): the units, the arming delay, motion with
# face checks, live images and the temporary-file clean-up.
target_link_libraries(daemon_surveillance
  PUBLIC daemon_core daemon_core_server daemon_surveillance_system platform_bus
  PRIVATE platform_face foundation_settings)

tollan_add_test(NAME SNSurveillanceController_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SNSurveillanceController_test.cpp
  LIBS daemon_surveillance foundation_settings foundation_logging platform_syslog testing_bus
       testing_clips testing_agent platform_input_testing platform_face_testing platform_capture_testing
       testing_loop)
