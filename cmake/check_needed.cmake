# Checks that a program starts without libraries it has no use for, from the
# shared libraries its dynamic section names:
#   cmake -DOBJDUMP=objdump -DPROGRAM=velmora-tool -DFORBIDDEN=regex -P check_needed.cmake
# It fails when a needed library matches FORBIDDEN, printing each one on a
# line of its own, and when the program names no library at all (then the
# check could not tell).

if(NOT OBJDUMP OR NOT PROGRAM OR NOT FORBIDDEN)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=objdump -DPROGRAM=program -DFORBIDDEN=regex -P check_needed.cmake")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${errors}")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" lines "${text}")
if(NOT lines)
  message(FATAL_ERROR "${PROGRAM} names no shared library: not a dynamically linked program?")
endif()
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^NEEDED +" "" library "${line}")
  if(library MATCHES "${FORBIDDEN}")
    message("needed library: ${library}")
    list(APPEND found "${library}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} needs libraries it should leave to another program")
endif()
