# GNU Octave's MEX build settings, from mkoctfile.
find_program(MKOCTFILE mkoctfile)
if(NOT MKOCTFILE)
  message(FATAL_ERROR "mkoctfile not found: install liboctave-dev (scripts/install-deps)")
endif()
find_program(OCTAVE_CLI octave-cli REQUIRED)
execute_process(COMMAND ${MKOCTFILE} -p OCTINCLUDEDIR OUTPUT_VARIABLE OCTAVE_INCLUDE_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${MKOCTFILE} -p OCTLIBDIR OUTPUT_VARIABLE OCTAVE_LIB_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(OCTAVE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/octave)

# An Octave MEX file: <name>.mex in build/octave, next to its help text <name>.m and
# every other .m file of its source folder (functions written in the host's language).
function(octave_mex target name)
  target_include_directories(${target} SYSTEM PRIVATE ${OCTAVE_INCLUDE_DIR})
  target_link_directories(${target} PRIVATE ${OCTAVE_LIB_DIR})
  target_link_libraries(${target} PRIVATE octinterp octave)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".mex" OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${OCTAVE_OUTPUT_DIR}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  project_warnings(${target})
  file(GLOB m_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.m)
  foreach(m_file ${m_files})
    get_filename_component(m_name ${m_file} NAME)
    configure_file(${m_file} ${OCTAVE_OUTPUT_DIR}/${m_name} COPYONLY)
  endforeach()
endfunction()
