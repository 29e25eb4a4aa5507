# Shared build helpers.

# Adds every direct child folder of DIR that holds a CMakeLists.txt.
function(brelvo_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# brelvo_add_library(<name> SOURCES ... [DEPS ...])
# A static library whose headers are included as "folder/File.h" from src/.
function(brelvo_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# brelvo_wrap(<command variable> <platform variable> [x11|dbus|avahi|... ...]): the command run
# inside tests/support/with-<name> for each name, the last name outermost; and the Qt platform
# setting it runs with (xcb inside x11, else offscreen).
function(brelvo_wrap cmd_var qpa_var)
  set(cmd ${${cmd_var}})
  set(qpa "QT_QPA_PLATFORM=offscreen")
  foreach(w ${ARGN})
    if(w STREQUAL "x11")
      set(qpa "QT_QPA_PLATFORM=xcb")
    endif()
    list(PREPEND cmd ${PROJECT_SOURCE_DIR}/tests/support/with-${w})
  endforeach()
  set(${cmd_var} ${cmd} PARENT_SCOPE)
  set(${qpa_var} ${qpa} PARENT_SCOPE)
endfunction()

# brelvo_add_test(<name> SOURCES ... [DEPS ...] [GUI] [WRAP x11|dbus|avahi|avahi-pair ...]
#                 [ENV VAR=value ...] [TIMEOUT seconds] [LABELS ...])
# One GoogleTest executable, run by CTest. GUI gives it a QApplication (offscreen unless
# wrapped in x11), otherwise a QCoreApplication. WRAP runs it inside tests/support/with-<name>.
function(brelvo_add_test name)
  cmake_parse_arguments(A "GUI;NOMAIN" "TIMEOUT" "SOURCES;DEPS;WRAP;ENV;LABELS;ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(A_NOMAIN)
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock brelvo_testsupport)
  elseif(A_GUI)
    target_link_libraries(${name} PRIVATE ${A_DEPS} brelvo_testmain_gui)
  else()
    target_link_libraries(${name} PRIVATE ${A_DEPS} brelvo_testmain_core)
  endif()
  set(cmd $<TARGET_FILE:${name}> ${A_ARGS})
  set(env "BRELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "BRELVO_BUILD_DIR=${PROJECT_BINARY_DIR}")
  brelvo_wrap(cmd qpa ${A_WRAP})
  list(APPEND env ${qpa} ${A_ENV})
  add_test(NAME ${name} COMMAND ${cmd})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${A_TIMEOUT})
  if(A_LABELS OR A_WRAP)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS};${A_WRAP}")
  endif()
endfunction()
