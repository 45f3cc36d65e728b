# Helpers shared by every folder's CMakeLists.txt.

# tollan_add_test(NAME name SOURCES ... LIBS ...)
# One test executable whose cases ctest lists one by one (ctest -R Suite runs one class's cases).
function(tollan_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT TOLLAN_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# tollan_add_benchmark(NAME name SOURCES ... LIBS ...)
function(tollan_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TOLLAN_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_options(${B_NAME} PRIVATE -O3)
endfunction()

# tollan_add_fuzzer(NAME target TEST test-name SOURCES ... [DEPENDS headers...] [JSON]
#                   [DICT file] [WORK folder-variable])
# A libFuzzer target, run for TOLLAN_FUZZ_SECONDS as the test TEST on a working corpus seeded from
# the folder's corpus/ (the run may grow it). libFuzzer needs clang: with clang as the project's
# compiler it is an ordinary target, otherwise clang++ compiles it directly. JSON adds
# nlohmann-json's headers. WORK names a variable that receives the corpus folder, so that the caller
# can write seeds too large to commit.
option(TOLLAN_BUILD_FUZZERS "Build the libFuzzer targets and run each briefly as a test" ON)
set(TOLLAN_FUZZ_SECONDS 20 CACHE STRING "How long each fuzzer runs as a test")
function(tollan_add_fuzzer)
  cmake_parse_arguments(F "JSON" "NAME;TEST;DICT;WORK" "SOURCES;DEPENDS" ${ARGN})
  if(NOT TOLLAN_BUILD_FUZZERS)
    return()
  endif()
  set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${F_NAME} ${F_SOURCES})
    target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    if(F_JSON)
      find_package(nlohmann_json REQUIRED)
      target_link_libraries(${F_NAME} PRIVATE nlohmann_json::nlohmann_json)
    endif()
    target_compile_options(${F_NAME} PRIVATE ${flags})
    target_link_options(${F_NAME} PRIVATE ${flags})
    set(binary $<TARGET_FILE:${F_NAME}>)
  else()
    find_program(TOLLAN_CLANGXX NAMES clang++ clang++-14)
    if(NOT TOLLAN_CLANGXX)
      message(STATUS "clang++ not found: ${F_NAME} is not built")
      return()
    endif()
    set(includes -I${PROJECT_SOURCE_DIR})
    if(F_JSON)
      find_package(nlohmann_json REQUIRED)
      get_target_property(json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
      # The system folder is searched anyway; naming it with -I would upset the C library's
      # include_next chain.
      foreach(dir IN LISTS json_includes)
        if(NOT dir STREQUAL "/usr/include")
          list(APPEND includes -I${dir})
        endif()
      endforeach()
    endif()
    # Apart from the target of the same name, which ninja would take for the file.
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/clang)
    set(binary ${CMAKE_CURRENT_BINARY_DIR}/clang/${F_NAME})
    add_custom_command(
      OUTPUT ${binary}
      COMMAND ${TOLLAN_CLANGXX} -std=c++20 -Wall -Wextra ${flags} ${includes} ${F_SOURCES}
              -o ${binary}
      DEPENDS ${F_SOURCES} ${F_DEPENDS}
      COMMENT "Building ${F_NAME} with clang++"
      VERBATIM)
    add_custom_target(${F_NAME} ALL DEPENDS ${binary})
  endif()

  if(NOT TOLLAN_BUILD_TESTS)
    return()
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.run)
  file(MAKE_DIRECTORY ${work}/corpus)
  file(GLOB seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/*)
  if(seeds)
    file(COPY ${seeds} DESTINATION ${work}/corpus)
  endif()
  set(dict)
  if(F_DICT)
    set(dict -dict=${F_DICT})
  endif()
  add_test(NAME ${F_TEST}
    COMMAND ${binary} -max_total_time=${TOLLAN_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            ${dict} -artifact_prefix=${work}/ ${work}/corpus
    WORKING_DIRECTORY ${work})
  math(EXPR timeout "${TOLLAN_FUZZ_SECONDS} + 60")
  set_tests_properties(${F_TEST} PROPERTIES TIMEOUT ${timeout})
  if(F_WORK)
    set(${F_WORK} ${work}/corpus PARENT_SCOPE)
  endif()
endfunction()
