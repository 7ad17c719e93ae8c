# pellomar_library(name [DEPS target...]): a static library of every .cpp below the current folder but main.cpp.
function(pellomar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# pellomar_tests(subsystem support): tests/<subsystem>/*.cpp become <subsystem>_tests; tests/<subsystem>/gui/*.cpp
# become <subsystem>_gui_tests, labelled gui (run under Xvfb inside a session bus). Both link the support library.
function(pellomar_tests sub support)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  if(sources)
    add_executable(${sub}_tests ${sources})
    target_link_libraries(${sub}_tests PRIVATE ${support})
    gtest_discover_tests(${sub}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${sub}" TIMEOUT 300)
  endif()
  file(GLOB gui_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/gui/*.cpp)
  if(gui_sources)
    add_executable(${sub}_gui_tests ${gui_sources})
    target_link_libraries(${sub}_gui_tests PRIVATE ${support})
    gtest_discover_tests(${sub}_gui_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "gui;${sub}" TIMEOUT 300 RUN_SERIAL TRUE)
  endif()
endfunction()
