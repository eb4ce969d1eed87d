# The configure-time check of TARV_PUBLIC_KEY and of the key lists beside it: tables of keys and lists through the
# checks themselves, then real configures of the tree, refused and accepted. Run with cmake -P, given SOURCE_DIR and SCRATCH (a directory it may use).
if(DEFINED CHECK_ONE)
  include(${SOURCE_DIR}/cmake/public_key.cmake)
  tarv_check_public_key("${CHECK_ONE}")
  return()
endif()
if(DEFINED CHECK_LIST)
  include(${SOURCE_DIR}/cmake/public_key.cmake)
  string(REPLACE "," ";" TARV_SIGNING_KEYS "${CHECK_LIST}")
  tarv_check_key_list(TARV_SIGNING_KEYS)
  return()
endif()

set(_good "5AMJmM/VrRcjwWn5VqoLnrhhm1mSvWEsKvQo68efjfA=")
string(SUBSTRING "${_good}" 0 43 _unpadded)
string(SUBSTRING "${_good}" 0 42 _short)
# name|key|expected length in the message (empty: accepted)
set(_cases
    "good||${_good}|"
    "empty|||"
    "43 characters, no padding||${_unpadded}|43"
    "31 bytes (two =)||${_short}==|44"
    "33 bytes (45 characters)||${_good}A|45"
    "a character outside the alphabet||5AMJmM-VrRcjwWn5VqoLnrhhm1mSvWEsKvQo68efjfA=|44"
    "URL-safe alphabet||5AMJmM_VrRcjwWn5VqoLnrhhm1mSvWEsKvQo68efjfA=|44"
    "a blank inside|| AMJmM/VrRcjwWn5VqoLnrhhm1mSvWEsKvQo68efjfA=|44"
    "the private key file's comment||tarv-publish private key|24")
set(_failed 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "||" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _rest)
  string(FIND "${_rest}" "|" _bar REVERSE)
  string(SUBSTRING "${_rest}" 0 ${_bar} _key)
  math(EXPR _after "${_bar} + 1")
  string(SUBSTRING "${_rest}" ${_after} -1 _len)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DCHECK_ONE=${_key}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  # CMake wraps its messages.
  string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
  if(_len STREQUAL "")
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "${_name}: refused: ${_err}")
      set(_failed 1)
    endif()
  elseif(_rc EQUAL 0)
    message(SEND_ERROR "${_name}: accepted")
    set(_failed 1)
  elseif(NOT _err MATCHES "the value given has ${_len} characters")
    message(SEND_ERROR "${_name}: the message does not name the length ${_len}: ${_err}")
    set(_failed 1)
  endif()
endforeach()

# Lists, their items separated by "," here (";" once passed): name|list|expected length in the message.
set(_lists
    "no item|||"
    "one key||${_good}|"
    "two keys||${_good},${_good}|"
    "a short key after a good one||${_good},${_unpadded}|43"
    "an empty item between two keys||${_good},,${_good}|0"
    "the private key file's comment||${_good},tarv-publish private key|24")
foreach(_case IN LISTS _lists)
  string(REPLACE "||" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _rest)
  string(FIND "${_rest}" "|" _bar REVERSE)
  string(SUBSTRING "${_rest}" 0 ${_bar} _list)
  math(EXPR _after "${_bar} + 1")
  string(SUBSTRING "${_rest}" ${_after} -1 _len)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DCHECK_LIST=${_list}" -P
                          ${CMAKE_CURRENT_LIST_FILE} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
  if(_len STREQUAL "")
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "list ${_name}: refused: ${_err}")
      set(_failed 1)
    endif()
  elseif(_rc EQUAL 0)
    message(SEND_ERROR "list ${_name}: accepted")
    set(_failed 1)
  elseif(NOT _err MATCHES "TARV_SIGNING_KEYS" OR NOT _err MATCHES "the value given has ${_len} characters")
    message(SEND_ERROR "list ${_name}: the message names neither the setting nor the length ${_len}: ${_err}")
    set(_failed 1)
  endif()
endforeach()

# The tree's own configure stops at a bad key before it looks for any library.
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH}/bad -G Ninja -DTARV_PUBLIC_KEY=${_unpadded}
                        -DBUILD_TESTING=OFF -DTARV_BENCH=OFF
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
if(_rc EQUAL 0 OR NOT _err MATCHES "the value given has 43 characters")
  message(SEND_ERROR "configure with a 43-character key: status ${_rc}: ${_err}")
  set(_failed 1)
endif()
if(EXISTS ${SCRATCH}/bad/build.ninja)
  message(SEND_ERROR "configure with a 43-character key wrote build files")
  set(_failed 1)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH}/badroot -G Ninja -DTARV_PUBLIC_KEY=${_good}
                        "-DTARV_ROOT_KEYS=${_good};${_short}==" -DBUILD_TESTING=OFF -DTARV_BENCH=OFF
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
if(_rc EQUAL 0 OR NOT _err MATCHES "TARV_ROOT_KEYS must be")
  message(SEND_ERROR "configure with a 31-byte root key: status ${_rc}: ${_err}")
  set(_failed 1)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH}/good -G Ninja -DTARV_PUBLIC_KEY=${_good}
                        "-DTARV_SIGNING_KEYS=${_good};${_good}" "-DTARV_ROOT_KEYS=${_good}"
                        -DBUILD_TESTING=OFF -DTARV_BENCH=OFF
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(SEND_ERROR "configure with a good key: status ${_rc}: ${_err}")
  set(_failed 1)
endif()
file(REMOVE_RECURSE ${SCRATCH})
if(_failed)
  message(FATAL_ERROR "the key check does not behave")
endif()
