# The list of installed files (packaging/installed-files.list), read by the install rules and by
# the uninstaller's build, so that what is installed is also what an uninstall removes.
include_guard(GLOBAL)

set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/installed-files.list)

# Sets <prefix>_KINDS, <prefix>_PATHS and <prefix>_SOURCES (a "-" for none), one item per entry.
function(tollan_read_installed_files prefix)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/installed-files.list lines)
  set(kinds)
  set(paths)
  set(sources)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields count)
    list(GET fields 0 kind)
    if(count LESS 2 OR count GREATER 3
       OR NOT kind MATCHES "^(service|unit|program|file|folder|logs|pane)$")
      message(FATAL_ERROR "installed-files.list: cannot read the entry \"${line}\"")
    endif()
    list(GET fields 1 path)
    if(NOT path MATCHES "^/")
      message(FATAL_ERROR "installed-files.list: \"${path}\" is not an absolute path")
    endif()
    set(source "-")
    if(count EQUAL 3)
      list(GET fields 2 source)
    endif()
    list(APPEND kinds ${kind})
    list(APPEND paths ${path})
    list(APPEND sources ${source})
  endforeach()
  set(${prefix}_KINDS "${kinds}" PARENT_SCOPE)
  set(${prefix}_PATHS "${paths}" PARENT_SCOPE)
  set(${prefix}_SOURCES "${sources}" PARENT_SCOPE)
endfunction()

# Writes a C++ header with the list as `kTollanInstalledFiles` (kind and path of each entry).
function(tollan_write_installed_files_header header)
  tollan_read_installed_files(entry)
  set(rows "")
  foreach(kind path IN ZIP_LISTS entry_KINDS entry_PATHS)
    string(APPEND rows "    {\"${kind}\", \"${path}\"},\n")
  endforeach()
  set(content [[
// Made by cmake/InstalledFiles.cmake from packaging/installed-files.list; do not edit.
#pragma once

struct TollanInstalledFile {
  const char* kind;
  const char* path;
};

inline constexpr TollanInstalledFile kTollanInstalledFiles[] = {
]])
  string(APPEND content "${rows}" "};\n")
  file(CONFIGURE OUTPUT ${header} CONTENT "${content}" @ONLY)
endfunction()

# The install rules of every entry that has a source whose target or file exists. Run at the end
# of the configuration (see packaging/CMakeLists.txt), when every target is known.
function(tollan_install_listed_files)
  tollan_read_installed_files(entry)
  set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
  foreach(kind path source IN ZIP_LISTS entry_KINDS entry_PATHS entry_SOURCES)
    cmake_path(GET path PARENT_PATH folder)
    cmake_path(GET path FILENAME name)
    if(kind STREQUAL "folder" OR kind STREQUAL "logs")
      install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${path}\")
        file(CHMOD \"\$ENV{DESTDIR}${path}\" DIRECTORY_PERMISSIONS ${executable})")
    elseif(source STREQUAL "-")
      continue()
    elseif(kind STREQUAL "program" OR kind STREQUAL "pane")
      # Under the list's name, whatever the target's output is called.
      if(TARGET ${source})
        install(PROGRAMS $<TARGET_FILE:${source}> DESTINATION ${folder} RENAME ${name}
                PERMISSIONS ${executable})
      endif()
    elseif(EXISTS ${PROJECT_SOURCE_DIR}/${source})
      install(FILES ${PROJECT_SOURCE_DIR}/${source} DESTINATION ${folder} RENAME ${name})
    endif()
  endforeach()
endfunction()
