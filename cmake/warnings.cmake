# Warnings are errors in our own code.
function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# A MEX plug-in: a module named like the host expects, exporting only mexFunction.
function(mex_plugin target)
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set_target_properties(${target} PROPERTIES SUFFIX ".mexw64")
    else()
      set_target_properties(${target} PROPERTIES SUFFIX ".mexw32")
    endif()
  else()
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set_target_properties(${target} PROPERTIES SUFFIX ".mexa64")
    else()
      set_target_properties(${target} PROPERTIES SUFFIX ".mexglx")
    endif()
    # Every host symbol must resolve against the host libraries at link time;
    # no unique symbols, so that unloading really unloads.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  project_warnings(${target})
endfunction()
