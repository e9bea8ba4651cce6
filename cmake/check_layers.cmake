# Checks that a static library stays in its layer, from its undefined
# symbols (what its objects call or read that they do not define):
#   cmake -DNM=nm -DLIBRARY=libvelmora_dsp.a [-DOUTSIDE=libvelmora_core.a] -P check_layers.cmake
# It fails when an undefined symbol is a file, terminal, audio, window or
# process call of the system, or, with OUTSIDE, a symbol that OUTSIDE
# defines and LIBRARY does not (code of the layers above). Each finding is
# printed on a line of its own.

if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DNM=nm -DLIBRARY=lib.a [-DOUTSIDE=lib.a] -P check_layers.cmake")
endif()

function(symbols_of library options out)
  execute_process(COMMAND ${NM} ${options} ${library} OUTPUT_VARIABLE text RESULT_VARIABLE status
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${options} ${library} failed: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    # "address TYPE name" or, for undefined ones, "U name".
    if(line MATCHES "^[0-9a-fA-F ]* ([UTDBRWVtdbr]) ([^ ]+)$")
      if(NOT CMAKE_MATCH_1 STREQUAL "U" OR options STREQUAL "-u")
        list(APPEND names "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The system's file, terminal, audio, window and process interfaces, and the
# C++ streams and file system on top of them.
set(system_calls
  "^_?(fopen|fopen64|fdopen|freopen|fclose|fread|fwrite|fflush|fseek|fseeko|ftell|ftello|fgets|fputs|fputc|fprintf|printf|vprintf|vfprintf|puts|putchar|perror)$"
  "^_?(open|open64|openat|creat|read|write|close|lseek|lseek64|stat|stat64|fstat|fstat64|lstat|rename|remove|unlink|mkdir|rmdir|opendir|readdir|mkstemp|tmpfile)$"
  "^_?(fork|vfork|execv|execve|execvp|execl|execlp|execle|posix_spawn|posix_spawnp|system|popen|pclose|wait|waitpid|kill|raise|signal|sigaction|getpid|exit|_exit|atexit|dlopen)$"
  "^_?(tcgetattr|tcsetattr|isatty|ioctl|poll|select)$"
  "^_?(SDL_|X[A-Z]|snd_|pa_|waveOut|acm|CreateWindow|CreateThread|CreateFile|GetAsyncKeyState|PeekMessage|DispatchMessage)"
  "^_ZSt4cout|^_ZSt4cerr|^_ZSt4clog|^_ZNSt14basic_ofstream|^_ZNSt14basic_ifstream|^_ZNSt13basic_fstream|^_ZNSt10filesystem|^_ZNSt7__cxx1114basic_ofstream")

symbols_of("${LIBRARY}" "-u" undefined)
symbols_of("${LIBRARY}" "--defined-only" defined)
set(findings 0)
foreach(name IN LISTS undefined)
  foreach(pattern IN LISTS system_calls)
    if(name MATCHES "${pattern}")
      message("system call: ${name}")
      math(EXPR findings "${findings} + 1")
      break()
    endif()
  endforeach()
endforeach()

if(OUTSIDE)
  symbols_of("${OUTSIDE}" "--defined-only" outside)
  foreach(name IN LISTS undefined)
    list(FIND outside "${name}" above)
    list(FIND defined "${name}" own)
    if(above GREATER -1 AND own EQUAL -1)
      message("from a layer above: ${name}")
      math(EXPR findings "${findings} + 1")
    endif()
  endforeach()
endif()

list(LENGTH undefined count)
if(count EQUAL 0)
  message(FATAL_ERROR "no undefined symbols read from ${LIBRARY}: is it the right file?")
endif()
if(findings GREATER 0)
  message(FATAL_ERROR "${LIBRARY} steps out of its layer: ${findings} finding(s) above")
endif()
message("${LIBRARY}: ${count} undefined symbols, none a system call or from a layer above")
