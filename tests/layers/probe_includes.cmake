# Compiles one-line probes with a layer's include folders (INCLUDES, separated by |): the probe
# that includes ALLOWED must compile, and each probe that includes one of FORBIDDEN (separated
# by commas) must fail because that header is not found. The compiling probe shows that a
# failing one fails for the header alone.
#   cmake -DCXX=... -DINCLUDES=... -DALLOWED=... -DFORBIDDEN=... -DWORK=... -P probe_includes.cmake
string(REPLACE "|" ";" includes "${INCLUDES}")
set(flags -std=c++17 -fsyntax-only)
foreach(dir ${includes})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(compile header result_var output_var)
  string(MAKE_C_IDENTIFIER ${header} stem)
  set(probe ${WORK}/probe_${stem}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} ${flags} ${probe}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

compile(${ALLOWED} result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the layer does not compile its own ${ALLOWED}:\n${out}")
endif()
string(REPLACE "," ";" forbidden "${FORBIDDEN}")
foreach(header ${forbidden})
  compile(${header} result out)
  if(result EQUAL 0)
    message(FATAL_ERROR "the layer compiles with ${header}, a header it must not see")
  endif()
  # GCC says "header: No such file or directory", clang "'header' file not found".
  string(REPLACE "." "\\." pattern "${header}")
  if(NOT out MATCHES "${pattern}: No such file" AND NOT out MATCHES "'${pattern}' file not found")
    message(FATAL_ERROR "including ${header} fails for another reason than the layering:\n${out}")
  endif()
endforeach()
message(STATUS "sees ${ALLOWED}; does not see ${FORBIDDEN}")
