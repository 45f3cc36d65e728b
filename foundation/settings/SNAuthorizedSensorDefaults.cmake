# The pane's system store (SNAuthorizedSensorDefaults.h), a target of its own so that the daemon
# and the plug-in, which never write through the helper, do not carry the privileged start.
add_library(foundation_settings_authorized SNAuthorizedSensorDefaults.cpp)
target_include_directories(foundation_settings_authorized PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(foundation_settings_authorized PUBLIC foundation_settings
  PRIVATE platform_authorization platform_plist foundation_logging)

# The store against the stand-ins for pkexec and polkit, which the test hands in.
tollan_add_test(NAME foundation_settings_authorized_test
  SOURCES SNAuthorizedSensorDefaults_test.cpp
  LIBS foundation_settings_authorized platform_authorization platform_authorization_testing
       platform_plist platform_process platform_syslog foundation_logging testing_bus)

if(TOLLAN_BUILD_TESTS)
  # The real helper's test copy, for the case that runs the store against it.
  add_dependencies(foundation_settings_authorized_test TollanPreferencesHelperTesting)
  target_compile_definitions(foundation_settings_authorized_test PRIVATE
    TOLLAN_PREFERENCES_HELPER="$<TARGET_FILE:TollanPreferencesHelperTesting>")
endif()
